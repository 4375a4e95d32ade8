// What the benchmarks that start the agent and the simulator share.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace orvex::bench {

// The rest of the first output line of p that starts with prefix, or empty after timeoutMs.
inline QString readLineStartingWith(QProcess& p, const QByteArray& prefix, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (p.canReadLine()) {
            const QByteArray line = p.readLine().trimmed();
            if (line.startsWith(prefix))
                return QString::fromUtf8(line.mid(prefix.size()));
            continue;
        }
        p.waitForReadyRead(100);
    }
    return {};
}

// A TCP port free on the loopback interface just now.
inline quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Of samples sorted ascending (not empty): the one below which this share of them lies,
// 0.5 for the median, 0.99 for the 99th percentile.
template <typename T>
double percentile(const std::vector<T>& sorted, double share)
{
    const auto i = static_cast<std::size_t>(static_cast<double>(sorted.size()) * share);
    return static_cast<double>(sorted[std::min(sorted.size() - 1, i)]);
}

// Runs the event loop for ms milliseconds.
inline void pause(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, ms);
}

// The machine's load average (1, 5 and 15 minutes), printed beside the figures.
inline QByteArray loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "?";
    return f.readAll().split(' ').mid(0, 3).join(' ');
}

// The programs a benchmark measures and for how long: --agent PATH and --sim PATH (by
// default the programs beside the benchmark), --seconds S.
struct ProgramOptions {
    explicit ProgramOptions(double defaultSeconds) : seconds(defaultSeconds) {}
    QString agent = QCoreApplication::applicationDirPath() + QStringLiteral("/orvex-agent");
    QString sim = QCoreApplication::applicationDirPath() + QStringLiteral("/orvex-exchange-sim");
    double seconds;
};

// Takes args[i] and its value when it is one of ProgramOptions' options (i then stands on
// the value); false, i unchanged, for any other argument.
inline bool takeProgramOption(const QStringList& args, int& i, ProgramOptions& o)
{
    if (i + 1 >= args.size())
        return false;
    const QString& a = args[i];
    if (a == QLatin1String("--agent"))
        o.agent = QFileInfo(args[++i]).absoluteFilePath();
    else if (a == QLatin1String("--sim"))
        o.sim = QFileInfo(args[++i]).absoluteFilePath();
    else if (a == QLatin1String("--seconds"))
        o.seconds = args[++i].toDouble();
    else
        return false;
    return true;
}

// Reads the command line into o: ProgramOptions' own options, and a benchmark's own (each
// with a value) through takeOwn(name, value), which gives false for a name it does not know
// or a value it refuses. For any other argument it prints the usage and gives false.
template <typename TakeOwn>
bool parseArguments(const QStringList& args, ProgramOptions& o, const char* usage, TakeOwn takeOwn)
{
    for (int i = 1; i < args.size(); ++i) {
        if (takeProgramOption(args, i, o))
            continue;
        if (i + 1 < args.size() && takeOwn(args[i], args[i + 1])) {
            ++i;
            continue;
        }
        std::fprintf(stderr, "usage: %s\n", usage);
        return false;
    }
    return true;
}

// An Agent.ini for the agent on the simulator's pseudo-terminal at this baud rate, its
// clients on this TCP port, the accounting file not read and the log switches off; more
// [Set] keys ("Key=Value\n" lines) as given.
inline QString agentIni(const QString& pty, int baud, quint16 port, const QString& moreSetKeys)
{
    return QStringLiteral("[Set]\nPort=%1:%2,N,8,1\nIPPort=%3\nReadUct=0\n%4"
                          "[Log]\nCom_In=0\nCom_PureIn=0\nTCP/IP_In=0\nTCP/IP_Out=0\n")
        .arg(pty)
        .arg(baud)
        .arg(port)
        .arg(moreSetKeys);
}

// The exchange simulator and the agent on it, headless, in a temporary directory of its
// own; the agent's output goes to files there. Both are stopped at the end.
class SimulatorAndAgent {
public:
    ~SimulatorAndAgent() { stop(); }

    // The simulator's pseudo-terminal, or empty when it did not start (said on stderr).
    QString startSimulator(const QString& program, const QStringList& args)
    {
        Sim.start(program, args);
        const QString pty = readLineStartingWith(Sim, "PTY ", 5000);
        if (pty.isEmpty())
            std::fprintf(stderr, "the exchange simulator did not start: %s\n", Sim.readAllStandardError().constData());
        return pty;
    }

    bool startAgent(const QString& program, const QString& iniText)
    {
        QFile ini(Dir.filePath(QStringLiteral("Agent.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write(iniText.toUtf8());
        ini.close();
        Agent.setWorkingDirectory(Dir.path());
        Agent.setStandardOutputFile(Dir.filePath(QStringLiteral("agent.out")));
        Agent.setStandardErrorFile(Dir.filePath(QStringLiteral("agent.err")));
        Agent.start(program, {QStringLiteral("--headless"), QStringLiteral("--config"), ini.fileName()});
        if (!Agent.waitForStarted(5000)) {
            std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
            return false;
        }
        return true;
    }

    void stop()
    {
        if (Agent.state() != QProcess::NotRunning) {
            Agent.terminate();
            if (!Agent.waitForFinished(5000))
                Agent.kill();
        }
        if (Sim.state() != QProcess::NotRunning) {
            Sim.kill();
            Sim.waitForFinished(2000);
        }
    }

    QByteArray agentOutput() const
    {
        QFile f(Dir.filePath(QStringLiteral("agent.out")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    qint64 agentPid() const { return Agent.processId(); }

    QProcess Sim;

private:
    QTemporaryDir Dir;
    QProcess Agent;
};

// A socket connected to the agent's client port once the agent listens (tried for 10 s),
// or null.
inline std::unique_ptr<QTcpSocket> connectToAgent(quint16 port)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), port);
        if (s->waitForConnected(500)) {
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            return s;
        }
        pause(100);
    }
    return nullptr;
}

}  // namespace orvex::bench
