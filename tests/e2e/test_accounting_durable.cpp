// Accounting lines that survive a power cut and a full disk, shown on the real agent: the
// order of its system calls as strace records them, and a file size limit (RLIMIT_FSIZE)
// that takes nothing or only part of a line.
#include "Processes.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace orvex::test;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QStringList UctKeys{"Set/ReadUct=1", "Timer/URInterval=40", "Timer/URIntervalBezDat=60"};

// One system call of the trace on a file the test cares about.
struct Call {
    QString Name;  // openat, write, fdatasync, fsync, ftruncate
    QString Path;  // what the descriptor stood for
    QString Args;
};

QList<Call> readTrace(const QString& path)
{
    static const QRegularExpression re(QStringLiteral("^\\d+\\s+(write|fdatasync|fsync|ftruncate)\\(\\d+<([^>]*)>(.*)$"));
    static const QRegularExpression open(QStringLiteral("^\\d+\\s+openat\\([^,]*, \"([^\"]*)\", ([A-Z_|]+)(.*)$"));
    QList<Call> calls;
    for (const QString& line : QString::fromUtf8(readFile(path)).split('\n')) {
        const auto m = re.match(line);
        if (m.hasMatch())
            calls << Call{m.captured(1), m.captured(2), m.captured(3)};
        const auto o = open.match(line);
        if (o.hasMatch())  // the flags first, so that a check can read them at once
            calls << Call{QStringLiteral("openat"), o.captured(1), o.captured(2) + o.captured(3)};
    }
    return calls;
}

}  // namespace

class AccountingDurableE2E : public QObject {
    Q_OBJECT
private slots:
    void lineIsOnTheDiskBeforeTheNextQuery();
    void fullFileSystemLeavesTheFileAsItWas_data();
    void fullFileSystemLeavesTheFileAsItWas();
    void aFailedFirstAppendLeavesNoFile();
    void anAppendOnlyFileTakesLines();
};

void AccountingDurableE2E::lineIsOnTheDiskBeforeTheNextQuery()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    QVERIFY2(!strace.isEmpty(), "strace is missing: scripts/deps.sh installs it");
    Simulator sim;
    QVERIFY(sim.Start());
    Agent agent;
    QFile ini(agent.ConfigPath());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(TestIni(sim.Device(), FreePort(), UctKeys).toUtf8());
    ini.close();
    const QString trace = agent.Dir() + "/trace.txt";
    // -y names the file behind each descriptor: the accounting file and the serial device.
    QVERIFY(agent.LineProcess::Start(strace, {"-f", "-y", "-e", "trace=openat,write,fdatasync,fsync,ftruncate", "-o", trace,
                                              ORVEX_BIN_DIR "/orvex-agent", "--headless", "--config", agent.ConfigPath()},
                                     agent.Dir()));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 20000) >= 0);
    for (const char* line : {"uct LINE-ONE", "uct LINE-TWO", "uct LINE-THREE"})
        QVERIFY(sim.Command(line));
    const QString file = agent.Dir() + "/DATA.NEW";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(file), QByteArray("LINE-ONE\r\nLINE-TWO\r\nLINE-THREE\r\n"), 10000);
    agent.Pump(300);  // the query after the last line goes out too
    // The agent is strace's child: it gets the SIGTERM, and strace ends with it.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(agent.Process().processId()));
    QVERIFY(children.open(QIODevice::ReadOnly));
    const pid_t agentPid = static_cast<pid_t>(children.readAll().trimmed().split(' ').value(0).toInt());
    QVERIFY(agentPid > 0);
    QCOMPARE(::kill(agentPid, SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(agent.Process().state(), QProcess::NotRunning, 10000);

    const QList<Call> calls = readTrace(trace);
    // An open names the file as configured (relative to the working directory), the others
    // by what their descriptor stands for.
    const auto isFile = [&file](const Call& c) { return c.Path.endsWith("/DATA.NEW") || c.Path == file || c.Path == "DATA.NEW"; };
    const auto isLine = [&sim](const Call& c) { return c.Name == "write" && c.Path == sim.Device(); };
    int lines = 0;
    for (int i = 0; i < calls.size(); ++i) {
        if (!(isFile(calls[i]) && calls[i].Name == "write"))
            continue;
        ++lines;
        // Between the line's write and its fdatasync nothing goes to the exchange, and the
        // fdatasync succeeded; only after it is the exchange asked again.
        int j = i + 1;
        for (; j < calls.size() && !(isFile(calls[j]) && calls[j].Name == "fdatasync"); ++j)
            QVERIFY2(!isLine(calls[j]), qPrintable("written to the exchange before the sync: " + calls[i].Args));
        QVERIFY2(j < calls.size(), qPrintable("no fdatasync after " + calls[i].Args));
        QVERIFY2(calls[j].Args.contains("= 0"), qPrintable(calls[j].Args));
        bool askedAgain = false;
        for (int k = j + 1; k < calls.size() && !askedAgain; ++k)
            askedAgain = isLine(calls[k]);
        QVERIFY2(askedAgain, qPrintable("nothing went to the exchange after " + calls[i].Args));
    }
    QCOMPARE(lines, 3);

    // Every append opens the file to append (O_APPEND: at the end as it is at the write,
    // and the only way into an append-only file); the one that made it syncs the directory.
    int opens = 0;
    for (int i = 0; i < calls.size(); ++i) {
        const bool writing = calls[i].Args.contains("O_WRONLY") || calls[i].Args.contains("O_RDWR");
        if (calls[i].Name != "openat" || !isFile(calls[i]) || !writing || calls[i].Args.contains("= -1"))
            continue;
        ++opens;
        QVERIFY2(calls[i].Args.contains("O_APPEND"), qPrintable(calls[i].Args));
        if (!calls[i].Args.contains("O_CREAT"))
            continue;
        bool synced = false;
        for (int j = i + 1; j < calls.size() && !synced; ++j)
            synced = calls[j].Name == "fsync" && calls[j].Path == agent.Dir() && calls[j].Args.contains("= 0");
        QVERIFY2(synced, "the directory was not synced after the file was made");
    }
    QVERIFY2(opens >= 3, qPrintable(QString::number(opens)));
}

void AccountingDurableE2E::fullFileSystemLeavesTheFileAsItWas_data()
{
    QTest::addColumn<int>("room");  // bytes the limit leaves beyond the file's old contents
    QTest::newRow("nothing fits") << 0;
    QTest::newRow("part of the line fits") << 5;
    QTest::newRow("all but the line end fits") << 14;
}

void AccountingDurableE2E::fullFileSystemLeavesTheFileAsItWas()
{
    QFETCH(int, room);
    // Lines of earlier days, more than the serial port's lock file needs: the limit holds for
    // every file the agent writes.
    QByteArray old;
    for (int i = 0; i < 100; ++i)
        old += "11.12.26 09:59 20 06000000" + QByteArray::number(10 + i) + " 00:00:10\r\n";
    const QByteArray line = "LINE-FULL-DISK";  // 14 bytes and CR LF
    Simulator sim;
    QVERIFY(sim.Start());
    Agent agent;
    QFile existing(agent.Dir() + "/DATA.NEW");
    QVERIFY(existing.open(QIODevice::WriteOnly) && existing.write(old) == old.size());
    existing.close();
    // Its log goes to a pipe, which no limit holds.
    const rlim_t limit = static_cast<rlim_t>(old.size() + room);
    agent.Process().setChildProcessModifier([limit] {
        const rlimit l{limit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &l);
    });
    QVERIFY(agent.Start(TestIni(sim.Device(), FreePort(), UctKeys)));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    const int mark = static_cast<int>(sim.Lines().size());
    QVERIFY(sim.Command("uct " + QString::fromLatin1(line)));
    const QString file = agent.Dir() + "/DATA.NEW";
    QVERIFY(agent.WaitFor("!Err Chyba zápisu do souboru účtování " + file, 5000) >= 0);
    // The exchange is asked for the same line again and again; the file stays as it was.
    QTRY_VERIFY_WITH_TIMEOUT(sim.Received(mark).filter(QRegularExpression(" 05$")).size() >= 3, 5000);
    QCOMPARE(readFile(file), old);
    QCOMPARE(agent.Process().state(), QProcess::Running);  // SIGXFSZ did not end it

    // Room again: the line is written once and whole.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    QCOMPARE(::prlimit(static_cast<pid_t>(agent.Process().processId()), RLIMIT_FSIZE, &unlimited, nullptr), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(file), old + line + "\r\n", 5000);
    agent.Pump(300);
    QCOMPARE(readFile(file), old + line + "\r\n");
    QCOMPARE(agent.Count("!Err Chyba zápisu do souboru účtování " + file), 1);
    QCOMPARE(agent.Count("-OK- Obnova zápisu do souboru účtování " + file), 1);
    QVERIFY(agent.Terminate());
}

void AccountingDurableE2E::aFailedFirstAppendLeavesNoFile()
{
    Simulator sim;
    QVERIFY(sim.Start());
    Agent agent;
    QVERIFY(agent.Start(TestIni(sim.Device(), FreePort(), UctKeys)));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    // No file yet, and no byte may be written: the append creates the file and fails.
    const pid_t pid = static_cast<pid_t>(agent.Process().processId());
    const rlimit none{0, RLIM_INFINITY};
    QCOMPARE(::prlimit(pid, RLIMIT_FSIZE, &none, nullptr), 0);
    const QString file = agent.Dir() + "/DATA.NEW";
    QVERIFY(!QFile::exists(file));
    QVERIFY(sim.Command("uct LINE-FIRST"));
    QVERIFY(agent.WaitFor("!Err Chyba zápisu do souboru účtování " + file, 5000) >= 0);
    // The exchange is asked again meanwhile and each try fails alike, the file existing for
    // the moment of each try; between them it is gone. A file left behind never goes.
    QTRY_VERIFY2_WITH_TIMEOUT(!QFile::exists(file), "the failed append left its empty file behind", 3000);

    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    QCOMPARE(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(file), QByteArray("LINE-FIRST\r\n"), 5000);
    QVERIFY(agent.Terminate());
}

void AccountingDurableE2E::anAppendOnlyFileTakesLines()
{
    const QString chattr = QStandardPaths::findExecutable("chattr");
    if (chattr.isEmpty())
        QSKIP("chattr is missing (e2fsprogs)");
    Simulator sim;
    QVERIFY(sim.Start());
    Agent agent;
    const QString file = agent.Dir() + "/DATA.NEW";
    const QByteArray old = "11.12.26 09:59 20 0600000010 00:00:10\r\n";
    QFile existing(file);
    QVERIFY(existing.open(QIODevice::WriteOnly) && existing.write(old) == old.size());
    existing.close();
    if (QProcess::execute(chattr, {"+a", file}) != 0)
        QSKIP("this file system or user cannot set the append-only attribute");
    // The attribute goes before the directory does, whatever the test's outcome.
    struct Unmark {
        QString Chattr, File;
        ~Unmark() { QProcess::execute(Chattr, {"-a", File}); }
    } unmark{chattr, file};
    QVERIFY(agent.Start(TestIni(sim.Device(), FreePort(), UctKeys)));
    QVERIFY(agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    QVERIFY(sim.Command("uct LINE-ONE"));
    QVERIFY(sim.Command("uct LINE-TWO"));
    QTRY_COMPARE_WITH_TIMEOUT(readFile(file), old + "LINE-ONE\r\nLINE-TWO\r\n", 5000);
    QCOMPARE(agent.Count("!Err Chyba zápisu do souboru účtování " + file), 0);
    QVERIFY(agent.Terminate());
}

QTEST_GUILESS_MAIN(AccountingDurableE2E)
#include "test_accounting_durable.moc"
