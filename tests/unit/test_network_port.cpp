// The packet component on a network port, against a device server played by the test on
// loopback: the frames pass both ways with Telnet commands between and inside them, and the
// open, its failure and the loss of the connection are each reported once.
#include "Bytes.h"
#include "Processes.h"
#include "link/CommPack.h"
#include "link/TelnetCodec.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using namespace orvex;
using namespace orvex::telnet;
using orvex::test::bytes;
using orvex::test::u8;

namespace {

QByteArray frame(const QByteArray& payload)
{
    std::vector<uint8_t> out(MaxEncodedFrameSize(size_t(payload.size())));
    const size_t n = EncodeFrame(uint8_t(payload[0]), u8(payload) + 1, int(payload.size()) - 1, out.data());
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(n));
}

QByteArray doubled(const QByteArray& b)
{
    QByteArray out;
    for (char c : b) {
        out.append(c);
        if (uint8_t(c) == IAC)
            out.append(c);
    }
    return out;
}

// Waits until the server has taken a connection.
QTcpSocket* accepted(QTcpServer& server)
{
    if (!server.hasPendingConnections() && !server.waitForNewConnection(3000))
        return nullptr;
    return server.nextPendingConnection();
}

QByteArray readFor(QTcpSocket& s, int ms)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        s.waitForReadyRead(10);
        got += s.readAll();
    }
    return got;
}

}  // namespace

class NetworkPortTest : public QObject {
    Q_OBJECT
private slots:
    void framesBothWays_data()
    {
        QTest::addColumn<bool>("telnet");
        QTest::newRow("tcp://") << false;
        QTest::newRow("rfc2217://") << true;
    }
    void framesBothWays()
    {
        QFETCH(bool, telnet);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        TCommPack pack;
        pack.Set(QString("%1://127.0.0.1:%2:9600,E,7,2").arg(telnet ? "rfc2217" : "tcp").arg(server.serverPort()));
        QSignalSpy opened(&pack, &TCommPack::Opened);
        QSignalSpy failed(&pack, &TCommPack::PortFailed);
        QVERIFY(!pack.Open());
        QVERIFY(pack.Opening());
        QVERIFY(!pack.Connected());
        std::unique_ptr<QTcpSocket> peer(accepted(server));
        QVERIFY(peer);
        QTRY_COMPARE(opened.count(), 1);
        QVERIFY(pack.Connected() && !pack.Opening());
        const QByteArray hello = readFor(*peer, 100);
        if (telnet)
            QVERIFY(hello.startsWith(bytes({IAC, WILL, OptBinary})));
        else
            QVERIFY(hello.isEmpty());

        // A frame full of 0xFF and 0xEE from the server; in Telnet with commands around and
        // inside it, and sent one byte at a time.
        const QByteArray payload = bytes({0x05, 0x00, 0x0F, 0x0F, 0xFF, 0xEE, 0xFF, 0xFF, 0x00});
        QByteArray wire = frame(payload);
        if (telnet) {
            wire = doubled(wire);
            wire.insert(3, bytes({IAC, 241, IAC, DO, 24}));
            wire.prepend(bytes({IAC, DO, OptComPort, IAC, SB, OptComPort, 107, 0x30, IAC, SE}));
        }
        QList<QByteArray> frames;
        connect(&pack, &TCommPack::RxChar, &pack, [&](QObject*, int count) {
            for (int n = pack.ReadPacket(count); n > 0; n = pack.ReadPacket(0))
                frames.append(QByteArray(reinterpret_cast<const char*>(pack.InCom()), n));
        });
        for (char c : wire) {
            peer->write(&c, 1);
            peer->flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(frames[0], payload);

        // And a frame from the agent: 0xFF doubled on a Telnet connection only.
        const QByteArray request = bytes({0x06, 0x01, 0x0B, 0x05, 0xFF, 0xFF});
        pack.WritePacket(0x06, u8(request) + 1, int(request.size()) - 1);
        QByteArray got = readFor(*peer, 200);
        const QByteArray expected = telnet ? doubled(frame(request)) : frame(request);
        QVERIFY2(got.endsWith(expected), got.toHex(' ').constData());
        if (telnet) {
            // The refusal of option 24 came back, then the settings: 9600 baud as a request.
            QVERIFY(got.contains(bytes({IAC, WONT, 24})));
            QVERIFY(got.contains(bytes({IAC, SB, OptComPort, SetBaudRate, 0, 0, 0x25, 0x80, IAC, SE})));
        }

        // The server goes away: reported once, the port is closed.
        peer->close();
        QTRY_COMPARE(failed.count(), 1);
        QTest::qWait(200);
        QCOMPARE(failed.count(), 1);
        QVERIFY(!pack.Connected() && !pack.Opening());
    }

    void refusedOpenFailsOnce()
    {
        TCommPack pack;
        pack.Set(QString("tcp://127.0.0.1:%1").arg(orvex::test::FreePort()));
        QSignalSpy opened(&pack, &TCommPack::Opened);
        QSignalSpy openFailed(&pack, &TCommPack::OpenFailed);
        QSignalSpy failed(&pack, &TCommPack::PortFailed);
        QVERIFY(!pack.Open());
        QTRY_COMPARE(openFailed.count(), 1);
        QTest::qWait(200);
        QCOMPARE(openFailed.count(), 1);
        QCOMPARE(opened.count() + failed.count(), 0);
        QVERIFY(!pack.Opening());
    }

    void closedWhileConnectingSaysNothing()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        TCommPack pack;
        pack.Set(QString("rfc2217://[::ffff:127.0.0.1]:%1").arg(server.serverPort()));
        QSignalSpy opened(&pack, &TCommPack::Opened);
        QSignalSpy openFailed(&pack, &TCommPack::OpenFailed);
        QVERIFY(!pack.Open());
        QVERIFY(pack.Opening());
        pack.Close();
        QTest::qWait(300);
        QCOMPARE(opened.count() + openFailed.count(), 0);
        QVERIFY(!pack.Opening() && !pack.Connected());
    }

    void unusableAddressFailsAtOnce()
    {
        TCommPack pack;
        pack.Set(QStringLiteral("tcp://10.0.0.5:99999"));
        QString error;
        QVERIFY(!pack.Open(&error));
        QVERIFY(!pack.Opening());
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(NetworkPortTest)
#include "test_network_port.moc"
