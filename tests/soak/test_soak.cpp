// Fault soak: the real agent on the exchange simulator, with the line's faults switched on
// and off on a schedule (noise between frames, dropped answers, bad CRCs, single-byte
// writes, delays, silence, an accounting file held by another program), while 20 TCP
// clients ask uncached and cached reads, line and switch status and accounting lines, and
// TRAPs and mailbox changes flow through the real mail library to a real SMTP server and
// Maildirs. Afterwards every client's last read is answered, no answer was wrong, every
// accounting line the exchange handed out intact is in the file exactly once and in order,
// every TRAP is mailed exactly once, the exchange's message counters match the Maildirs,
// the agent's descriptors and memory are back where they were after start-up, and neither
// program reported a sanitizer error.
#include "MailTestSupport.h"
#include "Processes.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

using namespace orvex::test;
using namespace mailtest;

namespace {

// Timer/Interval 20 ms, Timer/MaxTick 50: the agent waits a second for an answer, and a
// client that has had none for that long (plus a margin for a loaded machine) asks again.
constexpr int TickMs = 20;
constexpr int MaxTick = 50;
constexpr int ClientRetryMs = TickMs * MaxTick + 500;
constexpr int Clients = 20;

enum class Kind { Uncached, Cached, LineStatus, Switches, Accounting };

// The simulator's answer to a read of a record it holds nothing for.
QByteArray readAnswer(uint8_t structure, uint8_t record)
{
    QByteArray out;
    out.append(char(0)).append(char(structure)).append(char(record));
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((structure * 16 + record + i * 37) & 0xFF));
    return out;
}

int accountingNumber(const QByteArray& line)
{
    static const QRegularExpression form(QStringLiteral("^UCT-(\\d{4}) "));
    const auto m = form.match(QString::fromLatin1(line));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QByteArray accountingLine(int n) { return QStringLiteral("UCT-%1 602123456 00:01:%2").arg(n, 4, 10, QLatin1Char('0')).arg(n % 60, 2, 10, QLatin1Char('0')).toLatin1(); }

// One client program: asks, waits for the whole answer, checks it, pauses, asks again; asks
// again when no answer came in time; reconnects now and then.
class SoakClient : public QObject {
public:
    SoakClient(int index, quint16 port) : Index(index), Port(port)
    {
        Type = static_cast<Kind>(index % 5);
        const auto record = static_cast<uint8_t>(index);
        switch (Type) {
        case Kind::Uncached:  // structure 48 lies beyond the table: cached for 10 ms only
            Request = QByteArray("\x00\x30", 2) + char(record);
            Expected = readAnswer(48, record);
            break;
        case Kind::Cached:  // structure 11 is cached for 5 s
            Request = QByteArray("\x00\x0B", 2) + char(record);
            Expected = readAnswer(11, record);
            break;
        case Kind::LineStatus: Request = QByteArray("\x00\x16\x00", 3); break;
        case Kind::Switches: Request = QByteArray("\x0E", 1); break;
        case Kind::Accounting: Request = QByteArray("\x04", 1); break;
        }
        Retry.setInterval(50);
        connect(&Retry, &QTimer::timeout, this, [this] { check(); });
        Retry.start();
        connectNow();
    }

    void StopAsking() { Stopping = true; }
    bool Idle() const { return !Waiting; }
    QString Name() const { return QStringLiteral("client %1 (%2)").arg(Index).arg(QString::fromLatin1(Request.toHex(' '))); }

    int Asked = 0, Answered = 0, TimedOut = 0, Reconnects = 0, AnsweredSinceMark = 0;
    QStringList Wrong;
    std::set<int> LinesSeen;

private:
    void connectNow()
    {
        Socket = std::make_unique<QTcpSocket>();
        connect(Socket.get(), &QTcpSocket::readyRead, this, [this] { onData(); });
        connect(Socket.get(), &QTcpSocket::connected, this, [this] { ask(); });
        Buffer.clear();
        LastLine = -1;
        Socket->connectToHost(QStringLiteral("127.0.0.1"), Port);
        Since.start();
        Waiting = true;  // the connection counts as the first wait
    }

    void ask()
    {
        if (Stopping) {
            Waiting = false;
            return;
        }
        Buffer.clear();
        Socket->write(Request);
        ++Asked;
        Since.start();
        Waiting = true;
    }

    void check()
    {
        if (Waiting && Since.elapsed() > ClientRetryMs) {
            ++TimedOut;
            if (Socket->state() == QAbstractSocket::ConnectedState)
                ask();
            else
                connectNow();
        } else if (!Waiting && !Stopping && Pause.isValid() && Pause.elapsed() > 60) {
            Pause.invalidate();
            if (Answered % 30 == 0) {  // a client goes away and comes back
                ++Reconnects;
                Socket->disconnect(this);
                Socket->abort();
                connectNow();
            } else {
                ask();
            }
        }
    }

    void onData()
    {
        Buffer += Socket->readAll();
        while (!Buffer.isEmpty()) {
            if (Type == Kind::Accounting) {
                // 0x00 + line (one write) followed by 0x00 (another), or the single 0x00; the
                // first write is one segment on loopback, so a lone 0x00 is a whole answer.
                if (Buffer.at(0) != 0)
                    return wrong(QStringLiteral("accounting answer without its status: ") + QString::fromLatin1(Buffer.toHex(' ')));
                if (Buffer.size() == 1 || Buffer.at(1) == 0) {
                    Buffer.remove(0, 1);
                } else {
                    const qsizetype end = Buffer.indexOf('\0', 1);
                    if (end < 0)
                        return;  // the closing 0x00 is still on its way
                    const QByteArray line = Buffer.mid(1, end - 1);
                    Buffer.remove(0, end + 1);
                    const int n = accountingNumber(line);
                    if (n < 0 || line != accountingLine(n))
                        return wrong(QStringLiteral("not an accounting line: ") + QString::fromLatin1(line.toHex(' ')));
                    if (n < LastLine)  // oldest first; a line read again after a failed append may come twice
                        return wrong(QStringLiteral("line %1 after line %2").arg(n).arg(LastLine));
                    LastLine = n;
                    LinesSeen.insert(n);
                }
            } else {
                const qsizetype length = Type == Kind::LineStatus ? 19 : Type == Kind::Switches ? 12 : Expected.size();
                if (Buffer.size() < length)
                    return;
                const QByteArray answer = Buffer.left(length);
                Buffer.remove(0, length);
                const bool right = Type == Kind::LineStatus ? answer.startsWith(QByteArray("\x00\x16\x00", 3))
                                   : Type == Kind::Switches ? answer.at(0) == 0
                                                            : answer == Expected;
                if (!right)
                    return wrong(QStringLiteral("wrong answer ") + QString::fromLatin1(answer.toHex(' ')));
            }
            if (Waiting) {  // a late answer to an earlier ask counts for nothing more
                Waiting = false;
                ++Answered;
                ++AnsweredSinceMark;
                Pause.start();
            }
        }
    }

    void wrong(const QString& why)
    {
        Wrong << why;
        Buffer.clear();
    }

    int Index;
    quint16 Port;
    Kind Type;
    QByteArray Request;
    QByteArray Expected;
    QByteArray Buffer;
    std::unique_ptr<QTcpSocket> Socket;
    QTimer Retry;
    QElapsedTimer Since;
    QElapsedTimer Pause;
    bool Waiting = false;
    bool Stopping = false;
    int LastLine = -1;
};

int openDescriptors(qint64 pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QStringList sanitizerReports(const QString& err)
{
    QStringList out;
    for (const QString& line : err.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("ERROR: AddressSanitizer")) || line.contains(QLatin1String("runtime error:"))
            || line.contains(QLatin1String("ERROR: LeakSanitizer")) || line.contains(QLatin1String("SUMMARY: ")))
            out << line;
    return out;
}

}  // namespace

class Soak : public QObject {
    Q_OBJECT

private:
    QTemporaryDir Tmp;
    Simulator Sim;
    Agent Agent_;
    SmtpServer Smtp;
    QString Box[2];
    QString UctFile;
    std::vector<std::unique_ptr<SoakClient>> Pool;
    int NextLine = 1;
    int TrapsSet = 0;
    int MessagesDropped = 0;
    int Counts[2][3] = {};  // per box: text, voice, fax waiting
    std::vector<QString> Waiting[2][3];

    QString path(const QString& name) const { return Tmp.filePath(name); }

    void pump(int ms)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            Sim.Pump(5);
            Agent_.Pump(5);
        }
    }

    QString simState()
    {
        const int from = static_cast<int>(Sim.Lines().size());
        Sim.Send(QStringLiteral("status"));
        const int i = Sim.WaitFor(QStringLiteral("STATE "), 5000, from);
        return i < 0 ? QString() : Sim.Lines().at(i);
    }

    // The traffic that flows all the time: accounting lines, TRAPs, mailbox changes.
    void feed(int step)
    {
        QVERIFY(Sim.Command(QStringLiteral("uct ") + QString::fromLatin1(accountingLine(NextLine++))));
        if (step % 3 == 0) {
            const QString state = simState();
            const QString traps = QRegularExpression(QStringLiteral("traps=(\\S+)")).match(state).captured(1);
            for (int r = 0; r < 4; ++r) {
                if (!traps.split(QLatin1Char(',')).contains(QString::number(r))) {
                    ++TrapsSet;
                    QVERIFY(Sim.Command(QStringLiteral("trap %1 I operator@orvex.test\\nTRAP-%2\\nsoak message %2")
                                            .arg(r)
                                            .arg(TrapsSet, 3, 10, QLatin1Char('0'))));
                    break;
                }
            }
        }
        if (step % 2 == 0) {
            const int b = (step / 2) % 2;
            const int type = (step / 4) % 3;
            static const char* const types[3] = {"text", "voice", "fax"};
            if (step % 8 == 6 && !Waiting[b][type].empty()) {
                QVERIFY(MarkSeen(Box[b], Waiting[b][type].back()));
                Waiting[b][type].pop_back();
            } else {
                const QString name = QStringLiteral("soak%1").arg(++MessagesDropped);
                QVERIFY(DropMessage(Box[b], name, QString::fromLatin1(types[type])));
                Waiting[b][type].push_back(name);
            }
        }
    }

    // Lines 21 and 22 (sms, voice, fax, fourth), then 23 and 24 without mailboxes.
    QString expectedCounters() const
    {
        QString hex;
        for (int b = 0; b < 2; ++b) {
            for (int t = 0; t < 3; ++t)
                hex += QStringLiteral("%1").arg(static_cast<int>(Waiting[b][t].size()), 2, 16, QLatin1Char('0')).toUpper();
            hex += QStringLiteral("00");
        }
        return QStringLiteral("counters=") + hex + QStringLiteral("0000000000000000 ");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        if (PythonWithAiosmtpd().isEmpty())
            QFAIL("python3-aiosmtpd is needed (scripts/deps.sh installs it)");
    }

    void faultsOnASchedule()
    {
        QElapsedTimer total;
        total.start();
        // The sanitizers of the programs under test report leaks at their end; a small
        // quarantine keeps freed memory from standing in for growth.
        qputenv("ASAN_OPTIONS", "detect_leaks=1:quarantine_size_mb=4:abort_on_error=0");
        qputenv("UBSAN_OPTIONS", "print_stacktrace=1");
        QVERIFY(QDir().mkpath(path("smtp")));
        QVERIFY(Smtp.Start(path("smtp")));
        Box[0] = path("box21");
        Box[1] = path("box22");
        QVERIFY(MakeMaildir(Box[0]) && MakeMaildir(Box[1]));
        AgentqxConfig lib;
        lib.SmtpHost = QStringLiteral("127.0.0.1");
        lib.SmtpPort = Smtp.Port;
        lib.Outbox = path("outbox");
        lib.Boxes = {{QStringLiteral("Recepce"), QStringLiteral("21"), Box[0]}, {QStringLiteral("Sklad"), QStringLiteral("22"), Box[1]}};
        QVERIFY(WriteConfig(path("agentqx.ini"), lib));
        UctFile = path("uct.txt");

        QVERIFY(Sim.Start({QStringLiteral("--seed"), QStringLiteral("15")}));
        const quint16 port = FreePort();
        QVERIFY(Agent_.Start(TestIni(Sim.Device(), port,
                                     {"M602/CestaKeKonfiguraciMail602=" + path("agentqx.ini"),
                                      "M602/CestaKPracovnimuAdresari=" + Tmp.path(),
                                      "Trapy/AdresaPrijemce=operator@orvex.test", "Trapy/TypAdresyPrijemce=I",
                                      "Trapy/Subject=Ústředna", "Set/ReadUct=1", "Set/SendUct=1", "Set/UctFile=" + UctFile,
                                      "Timer/Interval=" + QString::number(TickMs), "Timer/MaxTick=" + QString::number(MaxTick),
                                      "Timer/MaxError=3", "Timer/MaxErrorTick=25", "Timer/TrapInterval=300",
                                      "Timer/MSGInterval=700", "Timer/URInterval=150", "Timer/URIntervalBezDat=300",
                                      "Timer/ANInterval=400", "Timer/SWInterval=400"})));
        QVERIFY(Agent_.WaitFor(QStringLiteral("Načtena čísla linek"), 20000) >= 0);
        const qint64 pid = Agent_.Process().processId();
        pump(500);
        const int startFds = openDescriptors(pid);

        // Warm-up without faults: the clients connect, every store fills.
        for (int i = 0; i < Clients; ++i)
            Pool.push_back(std::make_unique<SoakClient>(i, port));
        int step = 0;
        for (int i = 0; i < 8; ++i) {
            feed(step++);
            pump(1000);
        }
        // Memory after start-up is taken once every store and cache has been filled.
        const qint64 baseRss = residentKb(pid);
        QVERIFY(startFds > 0 && baseRss > 0);

        // The schedule: each fault for a while, then all together, then none.
        struct Phase {
            QStringList on;
            int seconds;
            bool holdFile;
        };
        const std::vector<Phase> schedule = {
            {{"noise 40"}, 9, false},
            {{"drop 30"}, 9, false},
            {{"badcrc 30"}, 9, false},
            {{"bytewise on"}, 9, false},
            {{"delay 120"}, 9, false},
            {{"silent on"}, 5, false},
            {{}, 6, true},  // another program holds the accounting file
            {{"drop 15", "badcrc 15", "noise 20", "bytewise on", "delay 40"}, 12, false},
        };
        for (const Phase& phase : schedule) {
            for (const QString& c : phase.on)
                QVERIFY(Sim.Command(c));
            int held = -1;
            if (phase.holdFile) {
                held = ::open(QFile::encodeName(UctFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                QVERIFY(held >= 0 && ::flock(held, LOCK_EX) == 0);
            }
            for (int s = 0; s < phase.seconds; ++s) {
                feed(step++);
                pump(1000);
            }
            if (held >= 0)
                ::close(held);
            QVERIFY(Sim.Command(QStringLiteral("clear")));
        }

        // Faults over: every client gets its answers again.
        for (auto& c : Pool)
            c->AnsweredSinceMark = 0;
        for (int s = 0; s < 12; ++s) {
            if (s < 4)
                feed(step++);
            pump(1000);
        }
        for (auto& c : Pool)
            c->StopAsking();
        QElapsedTimer drain;
        drain.start();
        auto allIdle = [&] { return std::all_of(Pool.begin(), Pool.end(), [](const auto& c) { return c->Idle(); }); };
        while (!allIdle() && drain.elapsed() < 10000)
            pump(50);
        int asked = 0, answered = 0, timedOut = 0, reconnects = 0;
        for (const auto& c : Pool) {
            asked += c->Asked;
            answered += c->Answered;
            timedOut += c->TimedOut;
            reconnects += c->Reconnects;
            QVERIFY2(c->Wrong.isEmpty(), qPrintable(c->Name() + ": " + c->Wrong.join(QStringLiteral("; "))));
            QVERIFY2(c->AnsweredSinceMark >= 3, qPrintable(c->Name() + QStringLiteral(": %1 answers after the faults").arg(c->AnsweredSinceMark)));
            QVERIFY2(c->Idle(), qPrintable(c->Name() + ": its last read was never answered"));
        }
        qInfo("clients: %d reads, %d answered, %d asked again after no answer, %d reconnects", asked, answered, timedOut,
              reconnects);

        // TRAPs: all confirmed in the exchange, each mailed once.
        QTRY_VERIFY2_WITH_TIMEOUT(simState().contains(QLatin1String("traps=-")), qPrintable(simState()), 30000);
            QElapsedTimer mailWait;
        mailWait.start();
        std::map<int, int> mailed;
        for (;;) {
            mailed.clear();
            for (const QString& file : Smtp.Messages()) {
                QFile f(file);
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                const auto m = QRegularExpression(QStringLiteral("Subject: TRAP-(\\d{3})")).match(QString::fromLatin1(f.readAll()));
                if (m.hasMatch())
                    ++mailed[m.captured(1).toInt()];
            }
            if (static_cast<int>(mailed.size()) >= TrapsSet || mailWait.elapsed() > 30000)
                break;
            pump(200);
        }
        for (int t = 1; t <= TrapsSet; ++t)
            QVERIFY2(mailed[t] == 1, qPrintable(QStringLiteral("TRAP-%1 mailed %2 times").arg(t).arg(mailed[t])));
        QCOMPARE(static_cast<int>(mailed.size()), TrapsSet);
        qInfo("TRAPs: %d set in the exchange, each mailed once", TrapsSet);

        // Accounting: the file holds each line once, in order, and every line the exchange
        // handed out in an intact answer.
        QTRY_VERIFY2_WITH_TIMEOUT(simState().contains(QLatin1String(" uct=0 ")), qPrintable(simState()), 20000);
        pump(1500);
        std::set<int> delivered;
        for (const QString& line : Sim.Lines()) {
            if (!line.startsWith(QLatin1String("TX ")))
                continue;
            const QByteArray payload = QByteArray::fromHex(line.mid(3).toLatin1());
            if (payload.size() > 2 && payload.at(1) == 0) {
                const int n = accountingNumber(payload.mid(2));
                if (n > 0 && payload.mid(2) == accountingLine(n))
                    delivered.insert(n);
            }
        }
        QFile uct(UctFile);
        QVERIFY(uct.open(QIODevice::ReadOnly));
        const QByteArray content = uct.readAll();
        QVERIFY(content.endsWith("\r\n"));
        int last = 0;
        std::set<int> inFile;
        QList<QByteArray> lines = content.split('\n');
        lines.removeLast();  // after the last line's CR LF
        for (const QByteArray& line : lines) {
            QVERIFY2(line.endsWith('\r'), line.constData());
            const QByteArray text = line.left(line.size() - 1);
            const int n = accountingNumber(text);
            QVERIFY2(n > 0 && text == accountingLine(n), text.constData());
            QVERIFY2(n > last, qPrintable(QStringLiteral("line %1 after line %2").arg(n).arg(last)));
            last = n;
            inFile.insert(n);
        }
        for (const int n : delivered)
            QVERIFY2(inFile.count(n), qPrintable(QStringLiteral("line %1 was handed out intact but is not in the file").arg(n)));
        for (const auto& c : Pool)
            for (const int n : c->LinesSeen)
                QVERIFY2(delivered.count(n), qPrintable(c->Name() + QStringLiteral(" got line %1 the agent never had").arg(n)));
        qInfo("accounting: %d lines queued, %d handed out intact, %d in the file", NextLine - 1,
              static_cast<int>(delivered.size()), static_cast<int>(inFile.size()));

        // Mailboxes: the exchange's counters match the Maildirs.
        const QString counters = expectedCounters();
        QTRY_VERIFY2_WITH_TIMEOUT(simState().contains(counters), qPrintable(simState() + QStringLiteral(" expected ") + counters), 20000);

        // Descriptors and memory back to their level after start-up; the clients connected
        // and went away many times over.
        Pool.clear();
        pump(1500);
        const int endFds = openDescriptors(pid);
        const qint64 endRss = residentKb(pid);
        qInfo("agent: %d descriptors after start-up, %d at the end; VmRSS %lld kB after the warm-up, %lld kB at the end",
              startFds, endFds, baseRss, endRss);
        QVERIFY2(endFds <= startFds + 2, qPrintable(QStringLiteral("%1 descriptors, %2 after start-up").arg(endFds).arg(startFds)));
        QVERIFY2(endRss <= baseRss + baseRss / 10 + 8192,
                 qPrintable(QStringLiteral("VmRSS %1 kB, %2 kB after the warm-up").arg(endRss).arg(baseRss)));

        QVERIFY(Agent_.Terminate(20000));
        QVERIFY(Sim.Terminate(10000));
        const QStringList reports = sanitizerReports(Agent_.StdErr()) + sanitizerReports(Sim.StdErr());
        QVERIFY2(reports.isEmpty(), qPrintable(reports.join(QLatin1Char('\n'))));
        qInfo("soak took %lld s", total.elapsed() / 1000);
    }
};

QTEST_GUILESS_MAIN(Soak)
#include "test_soak.moc"
