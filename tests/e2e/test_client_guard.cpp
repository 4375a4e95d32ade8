// The client port guarded: [Set] IPAddress chooses where the TCP server listens, [Set]
// AllowedClients which peers it serves. The real agent and simulator for what a client
// sees; the engine in this process where the clock must move or nothing may be counted.
#include "EngineTestSeam.h"
#include "EngineFixture.h"
#include "Processes.h"

#include "base/Clock.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace orvex;
using namespace orvex::test;

namespace {

const QByteArray ReadGroups = QByteArray::fromHex("000B03");

struct Outcome {
    bool Connected = false;
    QByteArray Answer;
    bool ClosedByAgent = false;
};

// One client: connects from `from` (any local address when null) to host:port, sends a
// read and collects what comes back until the answer is complete or the agent hangs up.
Outcome ask(const QHostAddress& host, quint16 port, const QHostAddress& from = QHostAddress(), int waitMs = 1500)
{
    Outcome o;
    QTcpSocket s;
    if (!from.isNull() && !s.bind(from, 0))
        return o;
    s.connectToHost(host, port);
    if (!s.waitForConnected(2000))
        return o;
    o.Connected = true;
    s.write(ReadGroups);
    s.waitForBytesWritten(1000);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < waitMs && s.state() == QAbstractSocket::ConnectedState) {
        if (s.waitForReadyRead(qMax<qint64>(1, waitMs - t.elapsed())))
            o.Answer += s.readAll();
        if (!o.Answer.isEmpty() && !s.waitForReadyRead(80))
            break;
        o.Answer += s.readAll();
    }
    o.Answer += s.readAll();
    o.ClosedByAgent = s.state() != QAbstractSocket::ConnectedState;
    return o;
}

bool ipv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

}  // namespace

class ClientGuardTest : public QObject {
    Q_OBJECT
private slots:
    void listenAddress_data();
    void listenAddress();
    void notAnAddressTakesTheSocketFailurePath();
    void allowList_data();
    void allowList();
    void refusedPeersAreLoggedOnceAMinuteAndNeverCounted();
    void statusTextOfABadAddress();
};

void ClientGuardTest::listenAddress_data()
{
    QTest::addColumn<QString>("key");       // [Set] IPAddress; "-" leaves it out
    QTest::addColumn<QString>("reached");   // addresses a client reaches the agent on
    QTest::addColumn<QString>("unreached"); // addresses it does not
    QTest::newRow("missing: every interface") << "-" << "127.0.0.1 127.0.0.2" << "";
    QTest::newRow("empty: every interface") << "" << "127.0.0.1 127.0.0.2" << "";
    QTest::newRow("127.0.0.2") << "127.0.0.2" << "127.0.0.2" << "127.0.0.1";
    if (ipv6Loopback())
        QTest::newRow("::1") << "::1" << "::1" << "127.0.0.1";
}

void ClientGuardTest::listenAddress()
{
    QFETCH(QString, key);
    QFETCH(QString, reached);
    QFETCH(QString, unreached);
    AgentOnSimulator s;
    QVERIFY(s.start(key == "-" ? QStringList{} : QStringList{"Set/IPAddress=" + key}));
    QCOMPARE(s.agent.Entries().value(1), QString("-OK- Otevření socketu TCP/IP"));
    for (const QString& a : reached.split(' ', Qt::SkipEmptyParts)) {
        const Outcome o = ask(QHostAddress(a), s.port);
        QVERIFY2(o.Connected && o.Answer.startsWith(ReadGroups), qPrintable(a + ": " + o.Answer.toHex(' ')));
    }
    for (const QString& a : unreached.split(' ', Qt::SkipEmptyParts))
        QVERIFY2(!ask(QHostAddress(a), s.port).Connected, qPrintable(a));
}

void ClientGuardTest::notAnAddressTakesTheSocketFailurePath()
{
    AgentOnSimulator s;
    QVERIFY(s.start({"Set/IPAddress=localhost"}));
    const QStringList log = s.agent.Entries();
    QCOMPARE(log.value(1), QString("!Err Neplatná adresa [Set] IPAddress: localhost"));
    QCOMPARE(log.value(2), QString("!Err Chyba otevření socketu TCP/IP"));
    QCOMPARE(log.value(3), "-OK- Otevření sériového portu " + s.sim.Device() + ":19200,N,8,1");
    QVERIFY(!ask(QHostAddress::LocalHost, s.port).Connected);
    // The agent runs on without TCP clients: the exchange link works.
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
    QVERIFY(s.agent.Terminate());
}

void ClientGuardTest::allowList_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("startupError");  // an expected start-up line, or empty
    QTest::newRow("missing: everyone") << QStringList{} << "127.0.0.1 127.0.0.3" << "" << "";
    QTest::newRow("one address") << QStringList{"Set/AllowedClients=127.0.0.1"} << "127.0.0.1" << "127.0.0.3" << "";
    QTest::newRow("network and malformed entries")
        << QStringList{"Set/AllowedClients=bogus, 127.0.0.0/31, 10.0.0.0/33"} << "127.0.0.1" << "127.0.0.3 127.0.0.2"
        << "!Err Neplatná položka [Set] AllowedClients: bogus|!Err Neplatná položka [Set] AllowedClients: 10.0.0.0/33";
    QTest::newRow("bound to IPv4 only, network")
        << QStringList{"Set/IPAddress=0.0.0.0", "Set/AllowedClients=127.0.0.2/31"} << "127.0.0.3 127.0.0.2" << "127.0.0.1"
        << "";
}

void ClientGuardTest::allowList()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, served);
    QFETCH(QString, refused);
    QFETCH(QString, startupError);
    AgentOnSimulator s;
    QVERIFY(s.start(keys));
    for (const QString& line : startupError.split('|', Qt::SkipEmptyParts))
        QVERIFY2(s.agent.Entries().contains(line), qPrintable(s.agent.Entries().join('\n')));
    for (const QString& a : served.split(' ', Qt::SkipEmptyParts)) {
        const Outcome o = ask(QHostAddress::LocalHost, s.port, QHostAddress(a));
        QVERIFY2(o.Answer.startsWith(ReadGroups), qPrintable(a + ": " + o.Answer.toHex(' ')));
    }
    for (const QString& a : refused.split(' ', Qt::SkipEmptyParts)) {
        // Several tries within the minute: closed each time without a byte, one log line.
        for (int i = 0; i < 3; ++i) {
            const Outcome o = ask(QHostAddress::LocalHost, s.port, QHostAddress(a));
            QVERIFY2(o.Connected && o.ClosedByAgent && o.Answer.isEmpty(), qPrintable(a + ": " + o.Answer.toHex(' ')));
        }
        const QString line = "!Err Odmítnuto spojení TCP/IP z adresy " + a + " (není v [Set] AllowedClients)";
        QVERIFY(s.agent.WaitFor(line, 3000) >= 0);
        s.agent.Pump(200);
        QCOMPARE(s.agent.Entries().count(line), 1);
        QCOMPARE(s.agent.Count("<IP:" + a + ":"), 0);  // nothing of it was read
    }
    // The served ones are still served after the refusals.
    for (const QString& a : served.split(' ', Qt::SkipEmptyParts))
        QVERIFY(ask(QHostAddress::LocalHost, s.port, QHostAddress(a)).Answer.startsWith(ReadGroups));
    QVERIFY(s.agent.Terminate());
}

void ClientGuardTest::refusedPeersAreLoggedOnceAMinuteAndNeverCounted()
{
    EngineFixture f({"Set/AllowedClients=127.0.0.1"});
    int64_t steady = 1'000'000'000;
    SetSteadyClock([&steady] { return steady; });
    struct Restore {
        ~Restore() { SetSteadyClock({}); }
    } restore;
    TcpGateway& g = f.Gateway();
    QStringList statusTexts;
    QObject watching;  // goes before the list does
    connect(&f.E().Log, &EventLog::StatusChanged, &watching, [&statusTexts](const QString& t) { statusTexts << t; });
    const auto tryFrom = [&](const char* address) {
        QTcpSocket s;
        QVERIFY(s.bind(QHostAddress(address), 0));
        s.connectToHost(QHostAddress::LocalHost, g.Port());
        s.write(ReadGroups);
        // The agent lives in this process: let its event loop run while the client waits.
        QTRY_VERIFY_WITH_TIMEOUT(s.state() == QAbstractSocket::UnconnectedState, 3000);
        QCOMPARE(s.bytesAvailable(), 0);
        QCOMPARE(g.ClientCount(), 0);
    };
    const QString line = "!Err Odmítnuto spojení TCP/IP z adresy 127.0.0.3 (není v [Set] AllowedClients)";
    tryFrom("127.0.0.3");
    tryFrom("127.0.0.3");
    QCOMPARE(f.LogLines().count(line), 1);
    // The minute runs on the monotonic clock: the wall clock set back an hour changes nothing.
    steady += 59'000'000'000;
    f.Clock -= 3600 * OneSecondInDays;
    tryFrom("127.0.0.3");
    QCOMPARE(f.LogLines().count(line), 1);
    steady += 2'000'000'000;  // a minute after the first line
    tryFrom("127.0.0.3");
    QCOMPARE(f.LogLines().count(line), 2);
    QCOMPARE(g.Counters.ClientsRefused, 4u);
    QCOMPARE(g.Counters.ClientsAccepted, 0u);
    QCOMPARE(g.Counters.Requests, 0u);
    QVERIFY2(statusTexts.filter("OnClientConnect").isEmpty(), qPrintable(statusTexts.join('|')));
    QVERIFY(statusTexts.filter("OnAccept").isEmpty());

    // An allowed client is a client as before.
    QTcpSocket ok;
    ok.connectToHost(QHostAddress::LocalHost, g.Port());
    QTRY_COMPARE(g.ClientCount(), 1);
    QCOMPARE(g.Counters.ClientsAccepted, 1u);
    QVERIFY(!statusTexts.filter("OnClientConnect 127.0.0.1").isEmpty());
}

void ClientGuardTest::statusTextOfABadAddress()
{
    // The status bar shows the socket failure as for a port in use.
    QTemporaryDir dir;
    QFile ini(dir.filePath("Agent.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Set]\r\nPort=" + dir.filePath("no-device").toUtf8() + ":19200,N,8,1\r\nIPPort=0\r\nIPAddress=127.1\r\n");
    ini.close();
    EngineOptions o;
    o.ConfigPath = ini.fileName();
    o.MailLibraryPath = dir.filePath("no-library.so");
    TAgentEngine engine(o, StandardPorts());
    QStringList statusTexts;
    QObject watching;
    connect(&engine.Log, &EventLog::StatusChanged, &watching, [&statusTexts](const QString& t) { statusTexts << t; });
    engine.FormCreate();
    QVERIFY2(statusTexts.contains("Chyba socketu:Neplatná adresa 127.1"), qPrintable(statusTexts.join('|')));
    QVERIFY(!dynamic_cast<TcpGateway&>(*engine.ClientGateway()).IsActive());
    engine.FormDestroy();
}

QTEST_GUILESS_MAIN(ClientGuardTest)
#include "test_client_guard.moc"
