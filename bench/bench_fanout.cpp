// One exchange answer that goes to thousands of clients: what it costs the agent in CPU.
//   bench_fanout [--agent PATH] [--compare PATH] [--sim PATH] [--clients N] [--rounds R]
// Starts the exchange simulator with a delay of its answers (so that every client's read
// has arrived and joined the first one before the answer comes) and the agent on it,
// headless, log switches off. N clients (default 4000) connect; in each round every client
// sends the same read of a record that was never read before, and the round ends when every
// client has its answer. The agent's CPU time (user and system, from /proc) over the rounds
// is printed, per round and per client answered. With --compare, the same runs with that
// agent too, the two taking turns, and the ratio of their CPU times is printed.
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvex::bench;

constexpr int AnswerDelayMs = 2500;

// User and system CPU seconds of a process so far, or -1.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (rest.size() < 13)
        return -1;
    return double(rest[11].toLongLong() + rest[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

struct Result {
    bool ok = false;
    double cpu = 0;       // agent CPU seconds over the rounds
    double seconds = 0;   // wall time of the rounds
    int clients = 0;      // clients served in every round
};

Result measure(const QString& agent, const QString& sim, int clients, int rounds, int firstRecord)
{
    Result r;
    SimulatorAndAgent run;
    const QString pty = run.startSimulator(sim, {QStringLiteral("--quiet"), QStringLiteral("--delay"),
                                                 QString::number(AnswerDelayMs)});
    const quint16 port = freePort();
    // The engine waits 20 s for an answer; nothing is cached, so every round goes to the exchange.
    if (pty.isEmpty()
        || !run.startAgent(agent, agentIni(pty, 19200, port, QStringLiteral("MaxCache=0\n"))
                                      + QStringLiteral("[Timer]\nMaxTick=200\n")))
        return r;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    sockets.reserve(static_cast<size_t>(clients));
    auto first = connectToAgent(port);
    if (!first)
        return r;
    sockets.push_back(std::move(first));
    for (int i = 1; i < clients; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    QElapsedTimer wait;
    wait.start();
    const auto connected = [&] {
        for (const auto& s : sockets)
            if (s->state() != QAbstractSocket::ConnectedState)
                return false;
        return true;
    };
    while (!connected() && wait.elapsed() < 30000)
        pause(50);
    if (!connected()) {
        std::fprintf(stderr, "not all %d clients connected\n", clients);
        return r;
    }
    pause(3 * AnswerDelayMs);  // start-up requests answered, accepting done

    // One round of the same read for every client; false when not all were answered in time.
    const auto round = [&](int record, int timeoutMs) {
        const QByteArray read = QByteArray::fromHex("000B") + char(record);
        std::vector<bool> got(sockets.size(), false);
        for (auto& s : sockets)
            s->write(read);
        size_t answered = 0;
        QElapsedTimer roundTime;
        roundTime.start();
        while (answered < sockets.size() && roundTime.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (!got[i] && !sockets[i]->readAll().isEmpty()) {
                    got[i] = true;
                    ++answered;
                }
            }
        }
        // A connection the agent has not taken up yet (the listen queue overflowed while
        // thousands connected) is left out of the measured rounds.
        size_t kept = 0;
        for (size_t i = 0; i < sockets.size(); ++i)
            if (got[i])
                sockets[kept++] = std::move(sockets[i]);
        const bool all = kept == sockets.size();
        sockets.resize(kept);
        return all;
    };
    round(firstRecord + 100, 20000);  // warm-up: every client the agent serves
    r.clients = static_cast<int>(sockets.size());

    const qint64 pid = run.agentPid();
    const double before = cpuSeconds(pid);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i) {
        if (!round(firstRecord + i, 60000)) {
            std::fprintf(stderr, "round %d: only %zu of %d clients answered\n", i, sockets.size(), r.clients);
            return r;
        }
    }
    r.seconds = double(t.elapsed()) / 1000.0;
    r.cpu = cpuSeconds(pid) - before;
    r.ok = before >= 0 && r.cpu >= 0;
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ProgramOptions o(0);
    QString compare;
    int clients = 4000, rounds = 3, turns = 2;
    const bool parsed = parseArguments(
        app.arguments(), o,
        "bench_fanout [--agent PATH] [--compare PATH] [--sim PATH] [--clients N] [--rounds R] [--turns T]",
        [&](const QString& name, const QString& value) {
            if (name == QLatin1String("--compare"))
                compare = QFileInfo(value).absoluteFilePath();  // the agent runs in a directory of its own
            else if (name == QLatin1String("--clients"))
                clients = value.toInt();
            else if (name == QLatin1String("--rounds"))
                rounds = value.toInt();
            else if (name == QLatin1String("--turns"))
                turns = value.toInt();
            else
                return false;
            return true;
        });
    if (!parsed)
        return 2;
    // The agent and this program each hold a descriptor per client.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::printf("fan-out of one answer to %d clients, %d rounds a run, answer delay %d ms; load %s\n", clients,
                rounds, AnswerDelayMs, loadAverage().constData());
    QStringList agents{o.agent};
    if (!compare.isEmpty())
        agents << compare;
    std::vector<double> total(static_cast<size_t>(agents.size()), 0);
    int record = 1;
    for (int turn = 0; turn < turns; ++turn) {
        for (int a = 0; a < agents.size(); ++a) {
            const Result r = measure(agents[a], o.sim, clients, rounds, record);
            record += rounds;
            if (!r.ok) {
                std::fprintf(stderr, "run with %s failed\n", qPrintable(agents[a]));
                return 1;
            }
            total[static_cast<size_t>(a)] += r.cpu;
            std::printf("%-44s %5d clients  CPU %6.3f s over %5.1f s  %6.1f us per client answered\n",
                        qPrintable(agents[a]), r.clients, r.cpu, r.seconds, r.cpu * 1e6 / (double(r.clients) * rounds));
            std::fflush(stdout);
        }
    }
    if (agents.size() == 2)
        std::printf("CPU ratio %s / %s: %.3f\n", qPrintable(agents[0]), qPrintable(agents[1]),
                    total[0] / total[1]);
    return 0;
}
