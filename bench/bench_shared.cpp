// Many clients polling the same line status, and one client that needs the line for reads
// of its own, over a paced serial line: how many line-status reads reach the exchange, and
// how long the other client waits, with [Set] ShareReads on and off in the same run.
//   bench_shared [--agent PATH] [--sim PATH] [--seconds S] [--runs K@BAUD,...]
// Each run starts the exchange simulator with --pace at the run's baud rate (answers only
// after the wire time of the request and of the answer, 10 bits a byte) and the agent on it,
// headless, with its own Agent.ini: the timers and the cache at their defaults, the log
// switches off. K pollers each read the line status (00 16 00) every 250 ms, spread evenly
// over the period; a poller whose answer has not come yet skips its turn. One more client
// reads records of structure 11 one after the other (a new record each time, so the cache
// never has them), sending the next as soon as the answer is in.
// The line-status reads reaching the exchange (the agent's own poll and forwarded client
// reads alike) are counted from the simulator's RX lines during the measured window.
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace orvex::bench;

constexpr qint64 PollPeriodNs = 250'000'000;
constexpr qint64 WarmUpNs = 1'500'000'000;  // the line-status poll and the cache settle first
const QByteArray LineStatusRead = QByteArray::fromHex("001600");

struct Options : ProgramOptions {
    Options() : ProgramOptions(5) {}
    struct Run {
        int pollers;
        int baud;
    };
    std::vector<Run> runs{{10, 19200}, {50, 19200}, {200, 19200}, {200, 9600}};
};

struct Result {
    bool ok = false;
    double lineStatusPerSecond = 0;  // reaching the exchange
    double pollsAnsweredPerSecond = 0;
    double p50ms = 0;
    double p99ms = 0;
    long reads = 0;                  // the other client's answers in the window
};

QByteArray recordRead(int i)
{
    QByteArray r;
    r.append('\0').append('\x0B').append(char(i & 0xFF));
    return r;
}

// The simulator and the agent on it, for one run.
class Line {
public:
    bool start(const Options& o, int baud, bool share)
    {
        const QString pty =
            Programs.startSimulator(o.sim, {QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--pace")});
        if (pty.isEmpty())
            return false;
        QObject::connect(&Programs.Sim, &QProcess::readyReadStandardOutput, [this] { countFrames(); });
        Port = freePort();
        return Programs.startAgent(o.agent, agentIni(pty, baud, Port, QStringLiteral("ShareReads=%1\n").arg(share ? 1 : 0)));
    }

    // A socket connected to the agent's client port, once the agent listens.
    std::unique_ptr<QTcpSocket> connect() const { return connectToAgent(Port); }

    long LineStatusFrames = 0;

private:
    void countFrames()
    {
        while (Programs.Sim.canReadLine()) {
            const QByteArray line = Programs.Sim.readLine().trimmed();
            // "RX 05 00 16 00": the sequence byte, then the command bytes.
            if (line.startsWith("RX ") && line.mid(6) == "00 16 00")
                ++LineStatusFrames;
        }
    }

    SimulatorAndAgent Programs;
    quint16 Port = 0;
};

Result measure(const Options& o, int pollers, int baud, bool share)
{
    Result r;
    Line line;
    if (!line.start(o, baud, share))
        return r;

    QElapsedTimer clock;
    clock.start();
    struct Poller {
        std::unique_ptr<QTcpSocket> socket;
        qint64 nextAt = 0;
        int got = 0;
        bool waiting = false;
    };
    std::vector<Poller> ps(static_cast<size_t>(pollers));
    int answerLength = 0;  // of a line-status answer, learnt from the first
    long pollsAnswered = 0;
    qint64 windowStart = -1, windowEnd = -1;
    long framesAtStart = 0, framesAtEnd = 0;

    struct Reader {
        std::unique_ptr<QTcpSocket> socket;
        int record = 0;
        int expect = 0;
        int got = 0;
        qint64 sentAt = 0;
    } reader;
    std::vector<qint64> latencies;
    latencies.reserve(1 << 16);

    // Learn both answer lengths before the load starts.
    reader.socket = line.connect();
    if (!reader.socket) {
        std::fprintf(stderr, "cannot connect to the agent\n");
        return r;
    }
    const auto askOnce = [](QTcpSocket& s, const QByteArray& request) {
        s.write(request);
        QByteArray got;
        if (s.waitForReadyRead(5000)) {
            got = s.readAll();
            while (s.waitForReadyRead(50))
                got += s.readAll();
        }
        return got;
    };
    answerLength = int(askOnce(*reader.socket, LineStatusRead).size());
    reader.expect = int(askOnce(*reader.socket, recordRead(255)).size());
    if (answerLength == 0 || reader.expect == 0) {
        std::fprintf(stderr, "no answer from the agent\n");
        return r;
    }

    for (int i = 0; i < pollers; ++i) {
        Poller& p = ps[size_t(i)];
        p.socket = line.connect();
        if (!p.socket) {
            std::fprintf(stderr, "cannot connect poller %d\n", i);
            return r;
        }
        p.nextAt = clock.nsecsElapsed() + PollPeriodNs * i / pollers;
        QTcpSocket* raw = p.socket.get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [&, raw, i] {
            Poller& me = ps[size_t(i)];
            me.got += int(raw->readAll().size());
            if (me.waiting && me.got >= answerLength) {
                me.waiting = false;
                const qint64 now = clock.nsecsElapsed();
                if (windowStart >= 0 && now >= windowStart && now < windowEnd)
                    ++pollsAnswered;
            }
        });
    }

    const auto sendRead = [&] {
        reader.got = 0;
        reader.sentAt = clock.nsecsElapsed();
        reader.record = (reader.record + 1) % 255;  // record 255 was read above
        reader.socket->write(recordRead(reader.record));
    };
    QObject::connect(reader.socket.get(), &QTcpSocket::readyRead, reader.socket.get(), [&] {
        reader.got += int(reader.socket->readAll().size());
        if (reader.got < reader.expect)
            return;
        const qint64 now = clock.nsecsElapsed();
        if (windowStart >= 0 && now >= windowStart && now < windowEnd)
            latencies.push_back(now - reader.sentAt);
        if (windowEnd < 0 || now < windowEnd)
            sendRead();
    });

    // The pollers' schedule, checked every millisecond.
    QTimer schedule;
    schedule.setTimerType(Qt::PreciseTimer);
    QObject::connect(&schedule, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        for (Poller& p : ps) {
            if (now < p.nextAt)
                continue;
            while (p.nextAt <= now)
                p.nextAt += PollPeriodNs;
            if (p.waiting)
                continue;  // the last answer has not come: this turn is skipped
            p.waiting = true;
            p.got = 0;
            p.socket->write(LineStatusRead);
        }
    });
    schedule.start(1);

    const qint64 loadStart = clock.nsecsElapsed();
    sendRead();
    while (clock.nsecsElapsed() < loadStart + WarmUpNs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    framesAtStart = line.LineStatusFrames;
    windowStart = clock.nsecsElapsed();
    windowEnd = windowStart + qint64(o.seconds * 1e9);
    while (clock.nsecsElapsed() < windowEnd)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    schedule.stop();
    // The simulator's lines about frames of the window may still be on their way.
    pause(100);
    framesAtEnd = line.LineStatusFrames;
    for (Poller& p : ps)
        p.socket->abort();
    reader.socket->abort();

    const double window = double(windowEnd - windowStart) / 1e9;
    r.ok = true;
    r.lineStatusPerSecond = double(framesAtEnd - framesAtStart) / window;
    r.pollsAnsweredPerSecond = double(pollsAnswered) / window;
    r.reads = long(latencies.size());
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        r.p50ms = percentile(latencies, 0.5) / 1e6;
        r.p99ms = percentile(latencies, 0.99) / 1e6;
    }
    return r;
}

bool parseRuns(const QString& text, std::vector<Options::Run>* runs)
{
    runs->clear();
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList kb = part.trimmed().split(QLatin1Char('@'));
        bool okK = false, okB = false;
        const int k = kb.value(0).toInt(&okK);
        const int b = kb.size() == 2 ? kb[1].toInt(&okB) : 0;
        if (!okK || !okB || k < 0 || b <= 0)
            return false;
        runs->push_back({k, b});
    }
    return !runs->empty();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    if (!parseArguments(app.arguments(), o,
                        "bench_shared [--agent PATH] [--sim PATH] [--seconds S] [--runs 10@19200,200@9600]",
                        [&](const QString& name, const QString& value) {
                            return name == QLatin1String("--runs") && parseRuns(value, &o.runs);
                        }))
        return 2;
    if (o.seconds <= 0) {
        std::fprintf(stderr, "bench_shared: nothing to measure\n");
        return 2;
    }

    std::printf("agent %s\nload average %s\n", qPrintable(o.agent), loadAverage().constData());
    std::printf("%-7s %6s %-6s %16s %13s %8s %8s %8s\n", "pollers", "baud", "share", "line status/s", "polls ans./s",
                "reads", "p50 ms", "p99 ms");
    for (const Options::Run& run : o.runs) {
        for (const bool share : {false, true}) {
            const Result r = measure(o, run.pollers, run.baud, share);
            if (!r.ok)
                return 1;
            std::printf("%-7d %6d %-6s %16.1f %13.1f %8ld %8.1f %8.1f\n", run.pollers, run.baud, share ? "on" : "off",
                        r.lineStatusPerSecond, r.pollsAnsweredPerSecond, r.reads, r.p50ms, r.p99ms);
            std::fflush(stdout);
        }
    }
    std::printf("load average %s\n", loadAverage().constData());
    return 0;
}
