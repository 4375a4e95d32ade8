// New settings without a restart, with the real agent, the simulator and SIGHUP: what
// changed applies at once, the clients, the link and the mailbox counters stay, a set with
// any error is not applied at all; and --check-config on the shipped and on broken files.
#include "HttpClient.h"
#include "MailTestSupport.h"
#include "Processes.h"
#include "TcpClient.h"
#include "TestCertificate.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <csignal>
#include <memory>

using namespace orvex::test;
using namespace mailtest;

namespace {

// Truncating replaces the whole file, so the agent reads only the keys written here. A failed open
// gives false. Since only a negative write() result fails, an empty text still counts as written.
bool writeText(const QString& path, const QString& text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) >= 0;
}

// Writes the agent's Agent.ini anew, sends SIGHUP and waits for the outcome: the index of
// the agent's first line after the signal, or -1 when no outcome came.
int reload(AgentOnSimulator& s, const QStringList& keys, const QString& device = QString())
{
    // The device defaults to the simulator's own, so two reloads differ only in their keys. s.port
    // is written into the file as well, which is why a test can change s.port before calling this
    // and so move the listener.
    if (!writeText(s.agent.ConfigPath(), TestIni(device.isEmpty() ? s.sim.Device() : device, s.port, keys)))
        return -1;
    // The mark is taken before the signal. WaitForMatch and every later Entries(mark) then see
    // only this reload's lines; a mark taken after the signal could miss a fast reply.
    const int mark = static_cast<int>(s.agent.Lines().size());
    ::kill(static_cast<pid_t>(s.agent.Process().processId()), SIGHUP);
    // Both the applied and the refused outcome match. A refused set therefore still returns a mark
    // rather than -1, and callers tell the two apart with doneLine or by filtering for the refusal
    // line.
    const QRegularExpression outcome(QStringLiteral("(-OK- Nastavení znovu načteno|!Err Nastavení nepoužito)"));
    // If neither outcome appears within 10 s, the agent's output is shown so the failing run can
    // be read.
    if (s.agent.WaitForMatch(outcome, 10000, mark) < 0) {
        ShowOutput("agent", s.agent);
        return -1;
    }
    s.agent.Pump(100);  // the rest of the reload's lines
    // The mark indexes the agent's first line after the signal. It can be passed to Entries,
    // WaitFor and Count to restrict them to this reload.
    return mark;
}

// The reload's "-OK-" line, or an empty string when there was none.
QString doneLine(const Agent& agent, int from)
{
    // filter matches substrings, and the first match is taken. Callers compare it whole, so the
    // text after the colon is checked too: the changed keys, or the no-change wording.
    const QStringList done = agent.Entries(from).filter(QStringLiteral("-OK- Nastavení znovu načteno"));
    return done.isEmpty() ? QString() : done.first();
}

// Lines since `from` that would show that something restarted.
QStringList restarts(const Agent& agent, int from)
{
    // Any of these lines after the mark means the socket, the serial port, the mail library or the
    // whole agent started again. Tests that change only a log flag expect the list to be empty.
    QStringList out;
    for (const QString& e : agent.Entries(from))
        if (e.contains(QStringLiteral("Otevření socketu")) || e.contains(QStringLiteral("Otevření sériového portu"))
            || e.contains(QStringLiteral("Inicializace Mail602")) || e.contains(QStringLiteral("Start Orvex Agent")))
            out << e;
    // The matching lines are returned whole, so a failing QVERIFY2 can print exactly what
    // restarted.
    return out;
}

// Binding to the given address with port 0 lets the system pick a free local port. The agent then
// sees that address as the client's source, which the allowed-client lists judge.
bool connectFrom(TcpClient& c, const char* address, quint16 port)
{
    return c.Socket().bind(QHostAddress(QString::fromLatin1(address)), 0) && c.Connect(port);
}

// The request echoed at the start of its answer. Tests check startsWith(Read3) to show the request
// went through the agent to the simulator and back.
const QByteArray Read3 = QByteArray::fromHex("000B03");

}  // namespace

// Each slot builds its own AgentOnSimulator, so no agent, simulator or client state carries over
// from one slot to the next.
class ReloadE2E : public QObject {
    Q_OBJECT
private slots:
    void logFlagAppliesAtOnceAndClientStays();
    void clientListsJudgeConnectedClients();
    void anyBadKeyLeavesEverythingAsItWas();
    void changedPortMovesTheLinkAndClientsStay();
    void listenerMovesAndClientsStay();
    void renewedCertificateServesNewConnections();
    void unchangedMailLibraryKeepsTheCounters();
    void reloadWithFiftyClients();
    void checkConfig_data();
    void checkConfig();
    void checkShippedConfig();
};

void ReloadE2E::logFlagAppliesAtOnceAndClientStays()
{
    AgentOnSimulator s;
    QVERIFY(s.start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    QVERIFY(c.Ask(Read3).startsWith(Read3));
    // The "<IP:" line proves incoming TCP/IP logging is on before the reload turns it off; without
    // it, the zero count at the end would prove nothing.
    QVERIFY(s.agent.WaitFor("<IP:", 2000) >= 0);

    // Only the changed key is passed; TestIni supplies the rest of the file, the device and the
    // port.
    const int mark = reload(s, {"Log/TCP/IP_In=0"});
    QVERIFY(mark >= 0);
    // The whole line is compared, so the reload must name exactly the one changed key and nothing
    // else.
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Log] TCP/IP_In"));
    QVERIFY2(restarts(s.agent, mark).isEmpty(), qPrintable(restarts(s.agent, mark).join('\n')));

    const QByteArray read4 = QByteArray::fromHex("000B04");
    // A second request after the reload shows that the same connection is still served.
    QVERIFY(c.Ask(read4).startsWith(read4));
    QCOMPARE(c.Socket().state(), QAbstractSocket::ConnectedState);
    // Late log lines get 200 ms to arrive before counting. No "<IP:" line since the mark shows the
    // flag took effect without a restart.
    s.agent.Pump(200);
    QCOMPARE(s.agent.Count("<IP:", mark), 0);

    // The same file again: nothing to do, and said so.
    const int again = reload(s, {"Log/TCP/IP_In=0"});
    // Writing identical keys a second time must be reported as no change rather than as a reload
    // of any key.
    QCOMPARE(doneLine(s.agent, again), QString("-OK- Nastavení znovu načteno: beze změny"));
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::clientListsJudgeConnectedClients()
{
    AgentOnSimulator s;
    // Both loopback sources are allowed at start, so both clients get in and are served.
    QVERIFY(s.start({"Set/AllowedClients=127.0.0.1, 127.0.0.2"}));
    TcpClient first, second;
    QVERIFY(connectFrom(first, "127.0.0.1", s.port));
    QVERIFY(connectFrom(second, "127.0.0.2", s.port));
    QVERIFY(first.Ask(Read3).startsWith(Read3));
    QVERIFY(second.Ask(Read3).startsWith(Read3));

    int mark = reload(s, {"Set/AllowedClients=127.0.0.1"});
    QVERIFY(mark >= 0);
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Set] AllowedClients"));
    QVERIFY(s.agent.Entries(mark).contains("!Err Odmítnuto spojení TCP/IP z adresy 127.0.0.2 (není v [Set] AllowedClients)"));
    // The drop reaches the client's socket asynchronously, so the state is polled for up to 3 s.
    QTRY_COMPARE_WITH_TIMEOUT(second.Socket().state(), QAbstractSocket::UnconnectedState, 3000);
    // It cannot come back; the other client is served as before.
    TcpClient again;
    // Connect's result is not checked, because the TCP handshake may complete before the agent
    // refuses. The test only requires that the socket ends unconnected.
    QVERIFY(again.Socket().bind(QHostAddress("127.0.0.2"), 0));
    again.Connect(s.port);
    QTRY_COMPARE_WITH_TIMEOUT(again.Socket().state(), QAbstractSocket::UnconnectedState, 3000);
    const QByteArray read5 = QByteArray::fromHex("000B05");
    QVERIFY(first.Ask(read5).startsWith(read5));

    // Read-only from its next request on, without losing the connection.
    const QByteArray write = QByteArray::fromHex("010B030506");
    // ReadOnlyClients changes while AllowedClients stays the same, so the done line names only
    // ReadOnlyClients.
    mark = reload(s, {"Set/AllowedClients=127.0.0.1", "Set/ReadOnlyClients=127.0.0.1"});
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Set] ReadOnlyClients"));
    // A write from a read-only client is answered with the single byte 0xFF instead of being
    // passed on. The read right after it is still served.
    QCOMPARE(first.Ask(write), QByteArray(1, '\xFF'));
    QVERIFY(first.Ask(read5).startsWith(read5));
    QCOMPARE(first.Socket().state(), QAbstractSocket::ConnectedState);
    // Removing ReadOnlyClients again lets the next write through. Its answer just has to be
    // non-empty and not the lone 0xFF refusal.
    mark = reload(s, {"Set/AllowedClients=127.0.0.1"});
    const QByteArray answer = first.Ask(write);
    QVERIFY2(!answer.isEmpty() && answer != QByteArray(1, '\xFF'), answer.toHex(' ').constData());
    QVERIFY(s.agent.Terminate());
}

// Each set holds one good change and one error; none of it is applied, and the agent says
// which key and why. A good set after them applies.
void ReloadE2E::anyBadKeyLeavesEverythingAsItWas()
{
    AgentOnSimulator s;
    // FreePort can return the agent's own port, so it is drawn again until the two differ. A clash
    // would make the final good set fail for another reason.
    quint16 statusPort = FreePort();
    while (statusPort == s.port)
        statusPort = FreePort();
    QVERIFY(s.start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    const QString status = "Set/StatusPort=" + QString::number(statusPort);
    // Each entry holds a key set and the text the refusal line must carry after the config path:
    // the one key it names and the reason.
    const struct {
        QStringList keys;
        QString named;
    } bad[] = {
        {{"Log/TCP/IP_In=0", status, "Set/StatusCertificate=missing.crt", "Set/StatusKey=missing.key"},
         "[Set] StatusCertificate: " + s.agent.Dir() + "/missing.crt"},
        {{"Log/TCP/IP_In=0", "Set/AllowedClients=127.0.0.1, 300.1.1.1"}, "[Set] AllowedClients: neplatná položka \"300.1.1.1\""},
        {{"Log/TCP/IP_In=0", "Timer/Interval=0"}, "[Timer] Interval: hodnota 0 je menší než 1"},
        {{"Log/TCP/IP_In=0", "Set/MaxCache=200000"}, "[Set] MaxCache: hodnota 200000 je mimo rozsah 0 až 100000"},
    };
    // Every set also holds the good change Log/TCP/IP_In=0, so a partly applied set would show up
    // as missing "<IP:" lines.
    for (const auto& b : bad) {
        const int mark = reload(s, b.keys);
        QVERIFY(mark >= 0);
        const QStringList refused = s.agent.Entries(mark).filter("!Err Nastavení nepoužito: ");
        // Exactly one refusal line comes per reload. It must contain the config path, a space,
        // then the expected key and reason.
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused[0].contains(s.agent.ConfigPath() + " " + b.named), qPrintable(refused[0]));
        QVERIFY(doneLine(s.agent, mark).isEmpty());
        // The good change did not apply: requests are still logged, the client stays.
        QVERIFY(c.Ask(Read3).startsWith(Read3));
        // An "<IP:" line after the mark proves the log flag in the refused set did not take
        // effect.
        QVERIFY(s.agent.WaitFor("<IP:", 2000, mark) >= 0);
        QCOMPARE(c.Socket().state(), QAbstractSocket::ConnectedState);
    }
    // Entries() without a start covers the whole run. No status-server line means the StatusPort
    // in the first bad set never opened a server.
    QVERIFY(s.agent.Entries().filter("stavového serveru").isEmpty());
    const int mark = reload(s, {"Log/TCP/IP_In=0", status});
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Log] TCP/IP_In, [Set] StatusPort"));
    QVERIFY(s.agent.Entries(mark).contains(QString("-OK- Otevření stavového serveru HTTP 127.0.0.1:%1").arg(statusPort)));
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::changedPortMovesTheLinkAndClientsStay()
{
    AgentOnSimulator s;
    QVERIFY(s.start());
    // A second simulator provides another device path. Calling reload with no keys and that device
    // makes [Set] Port the only difference in the file.
    Simulator second;
    QVERIFY(second.Start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    QVERIFY(c.Ask(Read3).startsWith(Read3));

    const int mark = reload(s, {}, second.Device());
    QVERIFY(mark >= 0);
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Set] Port"));
    // The opening line gives the new device with 19200,N,8,1, so the serial settings are carried
    // over to the new port.
    QVERIFY(s.agent.Entries(mark).contains("-OK- Otevření sériového portu " + second.Device() + ":19200,N,8,1"));
    // The start-up requests go to the new exchange, as after a port change in the dialog.
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000, mark) >= 0);
    // The new simulator must have received frames: the agent's start-up requests went to it.
    second.Pump(100);
    QVERIFY(!second.Received().isEmpty());

    // The index is taken from the old simulator's lines now, so frames it received before the
    // reload do not count against it.
    const int before = static_cast<int>(s.sim.Lines().size());
    const QByteArray read6 = QByteArray::fromHex("000B06");
    QVERIFY(c.Ask(read6).startsWith(read6));
    QCOMPARE(c.Socket().state(), QAbstractSocket::ConnectedState);
    // The request reaches only the new simulator, exactly once, while the TCP client keeps its
    // connection.
    QCOMPARE(second.CountReceived("00 0B 06"), 1);
    QCOMPARE(s.sim.CountReceived("00 0B 06", before), 0);
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::listenerMovesAndClientsStay()
{
    AgentOnSimulator s;
    QVERIFY(s.start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    quint16 moved = FreePort();
    while (moved == s.port)
        moved = FreePort();
    const quint16 old = s.port;
    s.port = moved;  // reload() writes the new IPPort
    const int mark = reload(s, {"Set/IPAddress=127.0.0.1"});
    // The port and the address both differ from the start-up file, so both keys are named, with
    // IPPort first.
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Set] IPPort, [Set] IPAddress"));
    QVERIFY(s.agent.Entries(mark).contains("-OK- Otevření socketu TCP/IP"));
    // The connected client is served on; new ones come to the new port only.
    QVERIFY(c.Ask(Read3).startsWith(Read3));
    // A new client is accepted on the moved port and served.
    TcpClient atNew;
    QVERIFY(atNew.Connect(moved));
    QVERIFY(atNew.Ask(Read3).startsWith(Read3));
    // A plain socket to the old port must fail to connect within 1 s, because the old listener is
    // closed.
    QTcpSocket atOld;
    atOld.connectToHost(QHostAddress::LocalHost, old);
    QVERIFY(!atOld.waitForConnected(1000));

    // A port another program holds: the whole set is refused, the listener stays.
    QTcpServer holder;
    // Listening on port 0 takes a free port that this test then holds. Setting s.port to it makes
    // reload write a port the agent cannot bind.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    s.port = holder.serverPort();
    const int refused = reload(s, {"Set/IPAddress=127.0.0.1", "Log/TCP/IP_In=0"});
    // The refusal names IPPort together with the held port's number. On failure, all of the
    // reload's lines are printed.
    QVERIFY2(!s.agent.Entries(refused).filter(QString("!Err Nastavení nepoužito: [Set] IPPort %1: ").arg(holder.serverPort())).isEmpty(),
             qPrintable(s.agent.Entries(refused).join('\n')));
    QVERIFY(doneLine(s.agent, refused).isEmpty());
    TcpClient still;
    // The listener on the moved port is still there. The "<IP:" line after the mark shows the log
    // flag from the same refused set was not applied either.
    QVERIFY(still.Connect(moved));
    QVERIFY(still.Ask(Read3).startsWith(Read3));
    QVERIFY(s.agent.WaitFor("<IP:", 2000, refused) >= 0);
    QVERIFY(s.agent.Terminate());
}

// The certificate and key renewed in place, under the same names: a reload is all it needs.
void ReloadE2E::renewedCertificateServesNewConnections()
{
    // Two temporary directories give the old and the renewed certificate separate files, so one
    // can later be copied over the other.
    QTemporaryDir first, second;
    TestCertificate old, renewed;
    QString error;
    // Make fills error on failure, and the message becomes the failure text.
    QVERIFY2(old.Make(first.path(), &error) && renewed.Make(second.path(), &error), qPrintable(error));
    AgentOnSimulator s;
    quint16 statusPort = FreePort();
    while (statusPort == s.port)
        statusPort = FreePort();
    const QStringList keys{"Set/StatusPort=" + QString::number(statusPort), "Set/StatusCertificate=" + old.CertificatePath,
                           "Set/StatusKey=" + old.KeyPath};
    QVERIFY(s.start(keys));
    // Makes an HTTPS GET of /status that trusts only the given certificate and returns the status.
    // The test expects 0 when the server presents a different certificate.
    const auto fetch = [statusPort](const QSslCertificate& trusted) {
        HttpOptions o;
        o.Tls = true;
        o.Trusted = {trusted};
        return HttpRequest(statusPort, "GET", "/status", o).Status;
    };
    QCOMPARE(fetch(old.Certificate), 200);
    // Before the reload, the renewed certificate is not the one served.
    QCOMPARE(fetch(renewed.Certificate), 0);

    // QFile::copy does not overwrite an existing file, so the target is removed first.
    const auto replace = [](const QString& from, const QString& to) { return QFile::remove(to) && QFile::copy(from, to); };
    // The renewed files take the old paths. The keys written to Agent.ini stay the same, and only
    // the files on disk differ.
    QVERIFY(replace(renewed.CertificatePath, old.CertificatePath) && replace(renewed.KeyPath, old.KeyPath));
    const int mark = reload(s, keys);
    QVERIFY(mark >= 0);
    // The status server is opened again, now as HTTPS on the same address and port.
    QVERIFY2(s.agent.Entries(mark).contains(QString("-OK- Otevření stavového serveru HTTPS 127.0.0.1:%1").arg(statusPort)),
             qPrintable(s.agent.Entries(mark).join('\n')));
    // After the reload, only the renewed certificate is trusted by a new connection.
    QCOMPARE(fetch(renewed.Certificate), 200);
    QCOMPARE(fetch(old.Certificate), 0);

    // A renewed key that does not load leaves the server as it was.
    QVERIFY(writeText(old.KeyPath, "not a key\n"));
    // The key file at the same path is now unreadable as a key. The whole set must be refused,
    // naming StatusKey.
    const int broken = reload(s, keys);
    QCOMPARE(s.agent.Entries(broken).filter("!Err Nastavení nepoužito: " + s.agent.ConfigPath() + " [Set] StatusKey: ").size(), 1);
    // The server still serves the renewed certificate, so the refused reload did not close or
    // change it.
    QCOMPARE(fetch(renewed.Certificate), 200);
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::unchangedMailLibraryKeepsTheCounters()
{
    AgentOnSimulator s;
    QTemporaryDir tmp;
    const QString box = tmp.filePath("box21");
    QVERIFY(MakeMaildir(box));
    QVERIFY(DropMessage(box, "sms1", QString()) && DropMessage(box, "sms2", QString()));
    AgeMaildir(box);
    AgentqxConfig lib;
    lib.Boxes = {{"Recepce", "21", box}};
    const QString libraryFile = tmp.filePath("agentqx.ini");
    QVERIFY(WriteConfig(libraryFile, lib));
    const QStringList mail{"M602/CestaKeKonfiguraciMail602=" + libraryFile, "M602/CestaKPracovnimuAdresari=" + tmp.path(),
                           "Timer/MSGInterval=100"};
    QVERIFY(s.start(mail));
    QVERIFY(s.agent.WaitFor("-OK- Inicializace Mail602", 100) >= 0);
    // Sends "status" on the simulator's control input and returns its STATE line. It gives an
    // empty string if none arrives within 3 s.
    const auto state = [&s] {
        const int from = static_cast<int>(s.sim.Lines().size());
        s.sim.Send("status");
        const int i = s.sim.WaitFor("STATE ", 3000, from);
        return i < 0 ? QString() : s.sim.Lines().at(i);
    };
    const QString two = "counters=02000000";
    // The agent needs several mailbox polls to count the messages and write them, so the check
    // retries for up to 8 s.
    QTRY_VERIFY2_WITH_TIMEOUT(state().contains(two), qPrintable(state()), 8000);
    // Counter frames that zero line 21: its four counters after the write command's header.
    const auto zeroingFrames = [&s](int from) {
        int n = 0;
        for (const QString& p : s.sim.Received(from))
            if (p.mid(3).startsWith("01 11 00 00 00 00 00"))
                ++n;
        return n;
    };

    // The simulator's line count is taken before the reload, so zeroingFrames counts only frames
    // that came after it.
    int simMark = static_cast<int>(s.sim.Lines().size());
    int mark = reload(s, mail + QStringList{"Log/TCP/IP_In=0"});
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: [Log] TCP/IP_In"));
    s.agent.Pump(1000);  // several mailbox polls
    QVERIFY2(restarts(s.agent, mark).isEmpty(), qPrintable(restarts(s.agent, mark).join('\n')));
    // No zeroing frame after an unchanged library file shows the counters were neither reset nor
    // rewritten.
    QCOMPARE(zeroingFrames(simMark), 0);
    QVERIFY(state().contains(two));

    // A changed library file initialises the library again; the counters come back as they
    // were, never zeroed on the way.
    lib.Timeout = 6;
    // The library file's content changes while Agent.ini stays the same. The done line then names
    // agentqx.ini and no key.
    QVERIFY(WriteConfig(libraryFile, lib));
    simMark = static_cast<int>(s.sim.Lines().size());
    mark = reload(s, mail + QStringList{"Log/TCP/IP_In=0"});
    QCOMPARE(doneLine(s.agent, mark), QString("-OK- Nastavení znovu načteno: agentqx.ini"));
    QVERIFY(s.agent.Entries(mark).contains("-OK- Inicializace Mail602"));
    // A third message after the reinitialisation must bring the counters from two to three. A
    // zeroing frame in between would fail the next check.
    QVERIFY(DropMessage(box, "sms3", QString()));
    QTRY_VERIFY2_WITH_TIMEOUT(state().contains("counters=03000000"), qPrintable(state()), 8000);
    QCOMPARE(zeroingFrames(simMark), 0);

    // A library file it refuses is not taken: the running library goes on.
    QVERIFY(writeText(libraryFile, "[mailbox1]\nline=21\n"));
    // The library file is now one the agent refuses, and the reload's refusal line names that
    // file's path.
    mark = reload(s, mail);
    QVERIFY(s.agent.Entries(mark).filter("!Err Nastavení nepoužito: " + libraryFile + ": ").size() == 1);
    // No restart line: the running library is kept.
    QVERIFY(restarts(s.agent, mark).isEmpty());
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::reloadWithFiftyClients()
{
    AgentOnSimulator s;
    QVERIFY(s.start({"Set/AllowedClients=127.0.0.0/8"}));
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 50; ++i) {
        // Each client lives in its own unique_ptr, so its socket keeps its address while the
        // vector grows.
        clients.push_back(std::make_unique<TcpClient>());
        QVERIFY(clients.back()->Connect(s.port));
    }
    // 300 ms of pumping lets the agent log the 50 accepts before the mark is taken.
    s.agent.Pump(300);
    // The lists change, so every connected client is judged again.
    const QStringList keys{"Set/AllowedClients=127.0.0.1/32, 10.0.0.0/8", "Set/ReadOnlyClients=10.1.1.1", "Log/TCP/IP_In=0"};
    // reload() is not used here. The timer has to start just before the signal, and the wait has
    // to be for the applied line only.
    QVERIFY(writeText(s.agent.ConfigPath(), TestIni(s.sim.Device(), s.port, keys)));
    const int mark = static_cast<int>(s.agent.Lines().size());
    QElapsedTimer t;
    t.start();
    ::kill(static_cast<pid_t>(s.agent.Process().processId()), SIGHUP);
    QVERIFY(s.agent.WaitFor("-OK- Nastavení znovu načteno", 10000, mark) >= 0);
    const qint64 ms = t.elapsed();
    // The measured time is printed on every run, not only on failure.
    qInfo("reload with 50 clients connected: %lld ms from the signal to the -OK- line", ms);
    // The reload, which judges all 50 clients again against changed lists, must finish within 3 s
    // of the signal.
    QVERIFY2(ms < 3000, qPrintable(QString::number(ms)));
    // The new lists still admit these clients, so every one of them must stay connected.
    for (auto& c : clients)
        QCOMPARE(c->Socket().state(), QAbstractSocket::ConnectedState);
    QVERIFY(clients.back()->Ask(Read3).startsWith(Read3));
    QVERIFY(s.agent.Terminate());
}

void ReloadE2E::checkConfig_data()
{
    // ini is the whole Agent.ini text. named lists the texts expected after the path in the
    // check's output, and an empty list means the file is good.
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QStringList>("named");
    // A hex port value and an empty StatusPort must both pass the check.
    QTest::newRow("good") << QString("[Set]\nIPPort=0x4D2\nStatusPort=\n[Timer]\nInterval=50\n") << QStringList();
    // Each bad key gives one line. checkConfig matches each name with a filter, so the order of
    // this list need not follow the output.
    QTest::newRow("bad values") << QString("[Set]\nIPPort=99999\nAllowedClients=10.0.0.0/33\nIPAddress=localhost\n"
                                           "MaxCache=-5\n[Timer]\nInterval=0\n[Log]\nCom_In=on\n")
                                << QStringList{"[Set] IPPort:", "[Timer] Interval:", "[Log] Com_In:", "[Set] MaxCache:",
                                               "[Set] AllowedClients: neplatná položka \"10.0.0.0/33\"", "[Set] IPAddress:"};
    // A status certificate without a key is reported under StatusKey, alongside the bad address
    // and the bad user list.
    QTest::newRow("status server") << QString("[Set]\nStatusPort=9999\nStatusAddress=1.2.3\nStatusCertificate=none.crt\n"
                                              "StatusUsers=broken\n")
                                   << QStringList{"[Set] StatusAddress:", "[Set] StatusKey: HTTPS", "[Set] StatusUsers:"};
    // A relative library path that does not exist is reported as a file that cannot be read.
    QTest::newRow("mail library file") << QString("[M602]\nCestaKeKonfiguraciMail602=nowhere/agentqx.ini\n")
                                       << QStringList{"[M602] CestaKeKonfiguraciMail602: soubor nowhere/agentqx.ini nelze číst"};
}

void ReloadE2E::checkConfig()
{
    QFETCH(QString, ini);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    const QString path = dir.filePath("Agent.ini");
    QVERIFY(writeText(path, ini));
    QProcess p;
    // The working directory is the temporary directory, so relative paths in the file, such as
    // nowhere/agentqx.ini, resolve there.
    p.setWorkingDirectory(dir.path());
    p.start(ORVEX_BIN_DIR "/orvex-agent", {"--check-config", "--config", path});
    QVERIFY(p.waitForFinished(20000));
    // Output is split into non-empty lines, so a trailing newline adds no empty entry.
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // The exit code is 0 for a good file and 1 for any file with errors.
    QCOMPARE(p.exitCode(), named.isEmpty() ? 0 : 1);
    // A good file gives exactly one line, the OK line with the path. A bad one gives exactly one
    // line per expected error.
    if (named.isEmpty())
        QCOMPARE(lines, QStringList{"Konfigurace v pořádku: " + path});
    else
        QCOMPARE(lines.size(), named.size());
    // Each expected error must appear after the config path and a space.
    for (const QString& n : named)
        QVERIFY2(!lines.filter(path + " " + n).isEmpty(), qPrintable(n + " not in:\n" + lines.join('\n')));
}

// The shipped Agent.ini, with the shipped agentqx.ini where the service finds it (the copy
// systemd hands over in $CREDENTIALS_DIRECTORY).
void ReloadE2E::checkShippedConfig()
{
    QTemporaryDir credentials;
    // The shipped library file is copied into a temporary directory that stands in as the
    // credentials directory.
    QVERIFY(QFile::copy(ORVEX_SOURCE_DIR "/dist/agentqx.ini", credentials.filePath("agentqx.ini")));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("CREDENTIALS_DIRECTORY", credentials.path());
    p.setProcessEnvironment(env);
    const QString shipped = ORVEX_SOURCE_DIR "/dist/Agent.ini";
    p.start(ORVEX_BIN_DIR "/orvex-agent", {"--check-config", "--config", shipped});
    QVERIFY(p.waitForFinished(20000));
    // Output is trimmed, so only the OK line with the shipped file's path may come out, with exit
    // code 0.
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(), "Konfigurace v pořádku: " + shipped);
    QCOMPARE(p.exitCode(), 0);

    // The same without the library's file: named, and a failure.
    env.remove("CREDENTIALS_DIRECTORY");
    // Without the variable, the agent looks for the library file at the fixed /etc path.
    p.setProcessEnvironment(env);
    // If that file exists on this machine, the failure cannot be produced, so the slot ends here
    // and passes.
    if (QFileInfo::exists("/etc/orvex-agent/agentqx.ini"))
        return;
    p.start(ORVEX_BIN_DIR "/orvex-agent", {"--check-config", "--config", shipped});
    QVERIFY(p.waitForFinished(20000));
    // The message names the fixed path that could not be read, and the exit code is 1.
    QVERIFY(QString::fromUtf8(p.readAllStandardOutput()).contains("[M602] CestaKeKonfiguraciMail602: soubor /etc/orvex-agent/agentqx.ini nelze číst"));
    QCOMPARE(p.exitCode(), 1);
}

QTEST_GUILESS_MAIN(ReloadE2E)
#include "test_reload.moc"
