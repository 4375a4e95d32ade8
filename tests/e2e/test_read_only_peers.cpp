// [Set] ReadOnlyClients with the real agent and simulator: a program on a read-only
// address reads and fetches accounting lines as before, and what would change the
// exchange is answered 0xFF without ever reaching it; other programs still write.
#include "HttpClient.h"
#include "Processes.h"
#include "TcpClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

using namespace orvex::test;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The simulator's report of a payload: its sequence byte, then these command bytes.
bool reachedExchange(const QStringList& received, const QByteArray& request)
{
    const QString bytes = QString::fromLatin1(request.toHex(' ').toUpper());
    for (const QString& payload : received)
        if (payload.mid(3) == bytes)
            return true;
    return false;
}

}  // namespace

class ReadOnlyPeersE2E : public QObject {
    Q_OBJECT
private slots:
    void readOnlyPeerReadsAndIsRefusedTheRest();
    void oneMalformedEntryMakesEveryClientReadOnly();
};

void ReadOnlyPeersE2E::readOnlyPeerReadsAndIsRefusedTheRest()
{
    AgentOnSimulator s;
    quint16 statusPort = FreePort();
    while (statusPort == s.port)
        statusPort = FreePort();
    QVERIFY(s.start({"Set/ReadOnlyClients=127.0.0.2", "Set/ReadUct=1", "Set/SendUct=1", "Timer/URInterval=40",
                     "Timer/URIntervalBezDat=80", "Set/StatusPort=" + QString::number(statusPort)}));
    QVERIFY(s.sim.Command("uct 11.12.26 10:01 21 0601234567 00:01:05"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(s.agent.Dir() + "/DATA.NEW"), QByteArray("11.12.26 10:01 21 0601234567 00:01:05\r\n"), 5000);

    TcpClient reader;
    QVERIFY(reader.Socket().bind(QHostAddress("127.0.0.2"), 0));
    QVERIFY(reader.Connect(s.port));
    // Reading as before: a record from the exchange, an accounting line from the agent.
    const QByteArray read = QByteArray::fromHex("000B03");
    QVERIFY(reader.Ask(read).startsWith(read));
    QCOMPARE(reader.Ask(QByteArray(1, '\x04')), QByteArray(1, '\0') + "11.12.26 10:01 21 0601234567 00:01:05" + QByteArray(1, '\0'));

    const int mark = static_cast<int>(s.sim.Lines().size());
    const QList<QByteArray> refused{QByteArray::fromHex("010B030506"), QByteArray::fromHex("0B"), QByteArray::fromHex("06"),
                                    QByteArray::fromHex("0F00")};
    for (const QByteArray& r : refused)
        QCOMPARE(reader.Ask(r), QByteArray(1, '\xFF'));
    // Still connected, still served, and the exchange heard that read but nothing refused.
    const QByteArray another = QByteArray::fromHex("000B04");
    QVERIFY(reader.Ask(another).startsWith(another));
    QCOMPARE(reader.Socket().state(), QAbstractSocket::ConnectedState);
    s.sim.Pump(200);
    const QStringList received = s.sim.Received(mark);
    QVERIFY2(reachedExchange(received, another), qPrintable(received.join('|')));
    for (const QByteArray& r : refused)
        QVERIFY2(!reachedExchange(received, r), qPrintable(r.toHex(' ') + " reached the exchange: " + received.join('|')));

    // One line for the four refusals, naming the client and the first packet.
    const QStringList lines = s.agent.Entries().filter("[Set] ReadOnlyClients):");
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("!Err Odmítnut požadavek TCP/IP klienta 127.0.0.2:"), qPrintable(lines[0]));
    QVERIFY2(lines[0].contains(" Zápis "), qPrintable(lines[0]));

    // A program on another address still writes: the write reaches the exchange.
    TcpClient writer;
    QVERIFY(writer.Connect(s.port));
    const int before = static_cast<int>(s.sim.Lines().size());
    const QByteArray answer = writer.Ask(refused[0]);
    QVERIFY2(!answer.isEmpty() && answer != QByteArray(1, '\xFF'), qPrintable(answer.toHex(' ')));
    QTRY_VERIFY_WITH_TIMEOUT(reachedExchange(s.sim.Received(before), refused[0]), 3000);

    const QByteArray metrics = HttpGet(statusPort, "/metrics").Body;
    QVERIFY2(metrics.contains("\norvex_client_requests_refused_total 4\n"), metrics.constData());
    QVERIFY(s.agent.Terminate());
}

void ReadOnlyPeersE2E::oneMalformedEntryMakesEveryClientReadOnly()
{
    // "127.0.0.010" is not an address the agent reads (octal or decimal?): the host meant may
    // be any, so no client writes, the valid entry's host and the malformed one's alike.
    AgentOnSimulator s;
    QVERIFY(s.start({"Set/ReadOnlyClients=127.0.0.1, 127.0.0.010"}));
    QVERIFY2(s.agent.Entries().contains("!Err Neplatná položka [Set] ReadOnlyClients: 127.0.0.010 (všichni klienti smějí jen "
                                        "číst, dokud ji neopravíte)"),
             qPrintable(s.agent.Entries().join('\n')));
    const int mark = static_cast<int>(s.sim.Lines().size());
    const QByteArray write = QByteArray::fromHex("010B030506");
    for (const char* from : {"127.0.0.10", "127.0.0.1"}) {
        TcpClient c;
        QVERIFY(c.Socket().bind(QHostAddress(from), 0));
        QVERIFY(c.Connect(s.port));
        QCOMPARE(c.Ask(write), QByteArray(1, '\xFF'));
        const QByteArray read = QByteArray::fromHex("000B03");
        QVERIFY2(c.Ask(read).startsWith(read), from);
    }

    // A peer that reconnects for every refused write: 600 refusals, one line in the log.
    QElapsedTimer took;
    took.start();
    for (int i = 0; i < 600; ++i) {
        // The agent is another process: blocking waits are fine, and take no quiet period.
        QTcpSocket c;
        c.connectToHost(QHostAddress::LocalHost, s.port);
        QVERIFY(c.waitForConnected(3000));
        c.write(write);
        QVERIFY(c.waitForReadyRead(3000));
        QCOMPARE(c.readAll(), QByteArray(1, '\xFF'));
        c.abort();
    }
    s.sim.Pump(200);
    QVERIFY2(!reachedExchange(s.sim.Received(mark), write), qPrintable(s.sim.Received(mark).join('|')));
    const QStringList lines = s.agent.Entries().filter("[Set] ReadOnlyClients):");
    // Each address had its line within the minute, 127.0.0.1 only once for its 601 refusals.
    QVERIFY2(took.elapsed() < 50000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(lines.filter("klienta 127.0.0.1:").size(), 1);
    QCOMPARE(lines.size(), 2);
    qInfo("600 reconnects with a refused write took %lld ms", static_cast<long long>(took.elapsed()));
    QVERIFY(s.agent.Terminate());
}

QTEST_GUILESS_MAIN(ReadOnlyPeersE2E)
#include "test_read_only_peers.moc"
