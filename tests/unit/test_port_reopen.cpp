// A serial port that fails in service: the engine closes it, opens it again every few
// seconds under the same name, and starts over as on a new port. Real pseudo-terminals
// behind a symbolic link stand for a USB adapter pulled and put back; a loopback server
// stands for a device server that hangs up.
#include "EngineTestSeam.h"
#include "DeviceName.h"
#include "EngineFixture.h"
#include "link/FrameCodec.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace orvex;
using namespace orvex::test;

namespace {
// A raw TCP device server on loopback. While it does not serve it hangs up on every
// connection at once, as ser2net does when its serial device is missing; while it serves it
// keeps the connection and greets it with a frame as from the exchange.
class FlakyServer : public QObject {
public:
    FlakyServer()
    {
        Listening = Server.listen(QHostAddress::LocalHost);
        connect(&Server, &QTcpServer::newConnection, this, &FlakyServer::take);
    }
    QString PortString() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(Server.serverPort()); }
    // Stops serving and hangs up on the connection it keeps.
    void HangUp()
    {
        Serving = false;
        for (QTcpSocket* s : Kept)
            s->close();
        Kept.clear();
    }
    bool Listening = false;
    bool Serving = false;
    int Connections = 0;

private:
    void take()
    {
        while (QTcpSocket* s = Server.nextPendingConnection()) {
            ++Connections;
            if (Serving) {
                Kept.push_back(s);
                uint8_t frame[MaxEncodedFrameSize(2)];
                const uint8_t data[] = {0x0B};
                s->write(reinterpret_cast<const char*>(frame), qint64(EncodeFrame(0x00, data, 1, frame)));
            } else {
                // ser2net says why before it hangs up; text is no frame.
                s->write("Device open failure: Value or file not found\r\n");
                s->close();
            }
        }
    }
    QTcpServer Server;
    QList<QTcpSocket*> Kept;
};
}  // namespace

class PortReopenTest : public QObject {
    Q_OBJECT
private slots:
    void lostPortIsReopenedUnderItsName();
    void operatorPortChangeEndsThePendingReopen_data();
    void operatorPortChangeEndsThePendingReopen();
    void portMissingAtStartUpIsOpenedWhenItAppears();
    void serverThatHangsUpAtOnceIsOneOutage_data();
    void serverThatHangsUpAtOnceIsOneOutage();
};

void PortReopenTest::lostPortIsReopenedUnderItsName()
{
    DeviceName name;
    PtyPair first;
    QVERIFY(first.IsOpen() && name.PointAt(first));
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    QVERIFY(Inside(e).CommPack1.Connected());
    fx.Tick(3);  // 'C' goes out; the engine waits for its answer
    QCOMPARE(EngineFixture::FramesFrom(first).size(), 1);
    QCOMPARE(Inside(e).CommState, 1);
    QCOMPARE(Inside(e).TickCount, 2);
    Inside(e).ErrorCount = 1;
    Inside(e).TimerMSG.start();
    Inside(e).TimerSMS.start();

    first.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(fx.LogLines().contains("!Err Chyba sériového portu " + name.Port()), 5000);
    QVERIFY(!Inside(e).CommPack1.Connected());
    QVERIFY(!Inside(e).TimerMSG.isActive());
    QVERIFY(!Inside(e).TimerSMS.isActive());
    QVERIFY(Inside(e).TimerReopen.isActive());
    QCOMPARE(Inside(e).TimerReopen.interval(), TAgentEngine::ReopenInterval);
    // While the port is closed the tick keeps its state.
    fx.Tick(20);
    QCOMPARE(Inside(e).CommState, 1);
    QCOMPARE(Inside(e).TickCount, 2);
    QCOMPARE(Inside(e).ErrorCount, 1);

    // The device is away for many attempts: nothing more is logged, the port stays closed.
    name.Remove();
    Inside(e).TimerReopen.setInterval(20);
    const int logged = fx.LogLines().size();
    QTest::qWait(400);
    QCOMPARE(fx.LogLines().size(), logged);
    QVERIFY(!Inside(e).CommPack1.Connected());

    PtyPair second;
    QVERIFY(second.IsOpen() && name.PointAt(second));
    QTRY_VERIFY_WITH_TIMEOUT(Inside(e).CommPack1.Connected(), 5000);
    QCOMPARE(fx.LogLines().mid(logged), QStringList{"-OK- Otevření sériového portu " + name.Port()});
    QVERIFY(!Inside(e).TimerReopen.isActive());
    // As on a new port: ready, no errors counted, the start-up requests waiting.
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 0);
    QStringList keys;
    for (int i = 0; i < Inside(e).RequestQueue->Count(); ++i)
        keys << Inside(e).RequestQueue->At(i).Key;
    QVERIFY2(keys.contains("C") && keys.contains("I") && keys.contains("V"), qPrintable(keys.join(',')));
    fx.Tick();
    QCOMPARE(EngineFixture::FramesFrom(second).size(), 1);
    QCOMPARE(fx.LogLines().filter("Chyba sériového portu").size(), 1);
}

void PortReopenTest::operatorPortChangeEndsThePendingReopen_data()
{
    QTest::addColumn<bool>("workingPort");
    QTest::newRow("to a port that opens") << true;
    QTest::newRow("to a port that does not open") << false;
}

void PortReopenTest::operatorPortChangeEndsThePendingReopen()
{
    QFETCH(bool, workingPort);
    DeviceName name;
    PtyPair first, chosen, back;
    QVERIFY(first.IsOpen() && chosen.IsOpen() && back.IsOpen() && name.PointAt(first));
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    first.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(Inside(e).TimerReopen.isActive(), 5000);
    Inside(e).TimerReopen.setInterval(20);

    const QString port = workingPort ? chosen.PortString() : name.Dir.filePath("none") + ":19200,N,8,1";
    QCOMPARE(e.ChangePort(port), workingPort);
    QVERIFY(!Inside(e).TimerReopen.isActive());
    // The old name works again: the operator's choice stands all the same.
    QVERIFY(name.PointAt(back));
    QTest::qWait(300);
    QCOMPARE(e.PortSettings, port);
    QCOMPARE(fx.LogLines().filter("Otevření sériového portu " + name.Port()).size(), 1);  // the start-up line only
    QCOMPARE(Inside(e).CommPack1.Connected(), workingPort);
    if (!workingPort)
        QCOMPARE(e.Log.StatusText(), QString("Nevhodný COM"));
    fx.Tick();
    QCOMPARE(EngineFixture::FramesFrom(chosen).size(), workingPort ? 1 : 0);
    QVERIFY(EngineFixture::FramesFrom(back).isEmpty());
}

void PortReopenTest::portMissingAtStartUpIsOpenedWhenItAppears()
{
    DeviceName name;  // nothing behind the name yet
    EngineFixture fx({"Set/Port=" + name.Port()});
    TAgentEngine& e = fx.E();
    QVERIFY(fx.LogLines().contains("!Err Chyba otevření sériového portu " + name.Port()));
    QVERIFY(!Inside(e).CommPack1.Connected());
    QVERIFY(Inside(e).TimerReopen.isActive());
    Inside(e).TimerReopen.setInterval(20);
    const int logged = fx.LogLines().size();
    QTest::qWait(200);
    QCOMPARE(fx.LogLines().size(), logged);

    PtyPair plugged;
    QVERIFY(plugged.IsOpen() && name.PointAt(plugged));
    QTRY_VERIFY_WITH_TIMEOUT(Inside(e).CommPack1.Connected(), 5000);
    QCOMPARE(fx.LogLines().mid(logged), QStringList{"-OK- Otevření sériového portu " + name.Port()});
    fx.Tick();
    const auto frames = EngineFixture::FramesFrom(plugged);
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].toHex(' '), QByteArray("01 0d"));
}

void PortReopenTest::serverThatHangsUpAtOnceIsOneOutage_data()
{
    QTest::addColumn<bool>("servedFirst");
    QTest::newRow("hanging up from the start") << false;
    QTest::newRow("lost in service, then hanging up") << true;
}

void PortReopenTest::serverThatHangsUpAtOnceIsOneOutage()
{
    QFETCH(bool, servedFirst);
    FlakyServer server;
    QVERIFY(server.Listening);
    server.Serving = servedFirst;
    EngineFixture fx({"Set/Port=" + server.PortString()});
    TAgentEngine& e = fx.E();
    Inside(e).TimerReopen.setInterval(30);
    const QString opened = "-OK- Otevření sériového portu " + server.PortString();
    const QString lost = "!Err Chyba sériového portu " + server.PortString();
    const auto portLines = [&fx] { return fx.LogLines().filter("sériového portu"); };
    if (servedFirst) {
        QTRY_COMPARE_WITH_TIMEOUT(portLines(), QStringList{opened}, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(e.EngineFigures().AnswersUnmatched == 1, 5000);
        server.HangUp();
    }

    // Many attempts, each accepted and hung up on: the loss once, the first reopen (which
    // cannot know yet) once, then nothing.
    QTRY_VERIFY_WITH_TIMEOUT(server.Connections >= 6, 10000);
    const QStringList outage{opened, lost, opened};
    QCOMPARE(portLines(), outage);
    QVERIFY(Inside(e).TimerReopen.isActive() || e.SerialPort().Connected());

    // Served again: "-OK-" with the first frame, and the reopening stops.
    server.Serving = true;
    QTRY_COMPARE_WITH_TIMEOUT(portLines(), outage + QStringList{opened}, 5000);
    QVERIFY(e.SerialPort().Connected());
    const int connections = server.Connections;
    QTest::qWait(200);
    QCOMPARE(server.Connections, connections);
    QVERIFY(!Inside(e).TimerReopen.isActive());

    // A port that has worked again is lost again: a new outage, logged once as the first.
    server.HangUp();
    QTRY_VERIFY_WITH_TIMEOUT(server.Connections >= connections + 5, 10000);
    const QStringList twoOutages = outage + QStringList{opened, lost, opened};
    QCOMPARE(portLines(), twoOutages);
    QCOMPARE(fx.LogLines().filter("Chyba otevření").size(), 0);
}

QTEST_GUILESS_MAIN(PortReopenTest)
#include "test_port_reopen.moc"
