// Throughput and latency of uncached reads over a paced serial line, against the line's own
// limit in the same run.
//   bench_line [--agent PATH] [--sim PATH] [--seconds S] [--clients 1,10,50] [--baud 19200,115200]
//              [--via pty,tcp,rfc2217]
// --via: how the agent reaches the simulator's pseudo-terminal: directly (pty), or through a
// ser2net started here on a loopback port (chardelay off), as raw TCP (tcp) or Telnet with
// RFC 2217 (rfc2217).
// Every row is measured for each; the instant-exchange rows end with their round trip
// against the first one's.
// For each baud rate it starts the exchange simulator with --pace (answers only after the
// wire time of the request and of the answer, 10 bits a byte) and the agent on it, headless,
// with its own Agent.ini: MaxCache=0 so that every read goes to the exchange, the timers at
// their defaults, the log switches off. Each client keeps one read of a record of its own in
// flight (so that the agent's per-client queue replacement never merges two clients).
// The line's limit is one request frame and one answer frame per round, at the wire sizes of
// these frames (stuffed bytes counted, averaged over the sequence bytes).
// A last row measures one client against an exchange that answers at once (no --pace): the
// agent's own share of a round trip.
// --agent and --sim default to the programs beside this one; pass another agent binary to
// measure it on the same line.
#include "link/FrameCodec.h"

#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace orvex;

namespace {

using namespace orvex::bench;

constexpr uint8_t ReadCommand = 0x00;
constexpr uint8_t Structure = 0x0B;        // "Skupiny": plain records the simulator answers
constexpr qint64 LostAfterNs = 20'000'000'000;  // far beyond any queueing wait measured here

struct Options : ProgramOptions {
    Options() : ProgramOptions(3) {}
    std::vector<int> clients{1, 10, 50};
    std::vector<int> bauds{19200, 115200};
    QStringList vias{QStringLiteral("pty")};
};

// ser2net in front of the pseudo-terminal, with one accepter of the kind asked for, set up
// as the README recommends: without chardelay, ser2net holds each answer at least 1 ms
// before it sends it on.
class DeviceServer {
public:
    ~DeviceServer()
    {
        if (Proc.state() != QProcess::NotRunning) {
            Proc.kill();
            Proc.waitForFinished(2000);
        }
    }

    // The agent's port string without its line settings, or empty when ser2net did not start.
    QString start(const QString& via, const QString& pty, int baud)
    {
        const quint16 port = freePort();
        QFile yaml(Dir.filePath(QStringLiteral("ser2net.yaml")));
        if (!yaml.open(QIODevice::WriteOnly))
            return {};
        const QString accepter = via == QLatin1String("rfc2217") ? QStringLiteral("telnet(rfc2217),tcp") : QStringLiteral("tcp");
        yaml.write(QStringLiteral("%YAML 1.1\n---\nconnection: &exchange\n  accepter: %1,127.0.0.1,%2\n"
                                  "  connector: serialdev,%3,%4n81,local\n  options:\n    chardelay: false\n")
                       .arg(accepter)
                       .arg(port)
                       .arg(pty)
                       .arg(baud)
                       .toUtf8());
        yaml.close();
        Proc.setProcessChannelMode(QProcess::MergedChannels);
        Proc.start(QStringLiteral("/usr/sbin/ser2net"), {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("-c"), yaml.fileName(),
                                                          QStringLiteral("-P"), Dir.filePath(QStringLiteral("pid"))});
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            QTcpServer probe;  // bound means nobody listens yet
            if (!probe.listen(QHostAddress::LocalHost, port))
                return QStringLiteral("%1://127.0.0.1:%2").arg(via == QLatin1String("rfc2217") ? QStringLiteral("rfc2217") : QStringLiteral("tcp")).arg(port);
            probe.close();
            pause(50);
        }
        std::fprintf(stderr, "ser2net did not start: %s\n", Proc.readAll().constData());
        return {};
    }

private:
    QTemporaryDir Dir;
    QProcess Proc;
};

struct Result {
    double perSecond = 0;
    double p50ms = 0;
    double p99ms = 0;
    long count = 0;
    long lost = 0;
};

QByteArray requestFor(int client)
{
    QByteArray r;
    r.append(char(ReadCommand)).append(char(Structure)).append(char(client & 0xFF));
    return r;
}

// Mean size on the wire of the frame of these command bytes, over all sequence bytes.
double meanWireBytes(const QByteArray& command)
{
    std::vector<uint8_t> out(MaxEncodedFrameSize(static_cast<size_t>(command.size()) + 1));
    double sum = 0;
    for (int seq = 0; seq < 256; ++seq)
        sum += double(EncodeFrame(uint8_t(seq), reinterpret_cast<const uint8_t*>(command.constData()),
                                  int(command.size()), out.data()));
    return sum / 256;
}

// The simulator and the agent on it, for one line speed.
class Line {
public:
    bool start(const Options& o, int baud, bool paced, const QString& via)
    {
        QStringList simArgs{QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--quiet")};
        if (paced)
            simArgs << QStringLiteral("--pace");
        QString device = Programs.startSimulator(o.sim, simArgs);
        if (device.isEmpty())
            return false;
        if (via != QLatin1String("pty")) {
            device = Server.start(via, device, baud);
            if (device.isEmpty())
                return false;
        }
        Port = freePort();
        return Programs.startAgent(o.agent, agentIni(device, baud, Port, QStringLiteral("MaxCache=0\n")));
    }

    // Reads every client's record once, one after the other: the agent is up, and the
    // answers give the wire size of each round.
    bool learnAnswers(int clients)
    {
        const std::unique_ptr<QTcpSocket> socket = connectToAgent(Port);
        if (!socket) {
            std::fprintf(stderr, "cannot connect to the agent; its output:\n%s\n", Programs.agentOutput().constData());
            return false;
        }
        QTcpSocket& s = *socket;
        for (int i = int(AnswerLen.size()); i < clients; ++i) {
            QByteArray got;
            for (int attempt = 0; attempt < 20 && got.isEmpty(); ++attempt) {
                s.write(requestFor(i));
                // One read event may still be short of the whole answer.
                if (s.waitForReadyRead(1000)) {
                    got = s.readAll();
                    while (s.waitForReadyRead(30))
                        got += s.readAll();
                }
            }
            if (got.isEmpty()) {
                std::fprintf(stderr, "no answer from the agent; its output:\n%s\n", Programs.agentOutput().constData());
                return false;
            }
            AnswerLen.push_back(int(got.size()));
            RoundBytes.push_back(meanWireBytes(requestFor(i)) + meanWireBytes(got));
        }
        return true;
    }

    // Rounds per second the line can carry with these clients taking turns.
    double limit(int clients, int baud) const
    {
        double bytes = 0;
        for (int i = 0; i < clients; ++i)
            bytes += RoundBytes[size_t(i)];
        return baud / 10.0 / (bytes / clients);
    }

    void stop() { Programs.stop(); }

    quint16 Port = 0;
    std::vector<int> AnswerLen;
    std::vector<double> RoundBytes;

private:
    SimulatorAndAgent Programs;
    DeviceServer Server;
};

// N clients in one event loop, each with one read in flight. Measuring starts once every
// client has had an answer (the queue has reached its steady state) and lasts `millis`.
Result drive(const Line& line, int clients, int millis)
{
    struct Client {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray request;
        int expect = 0;
        int got = 0;
        qint64 sentAt = 0;
        bool answered = false;
        bool inFlight = false;
    };
    std::vector<Client> cs(static_cast<size_t>(clients));
    std::vector<qint64> latencies;
    latencies.reserve(1 << 16);
    QElapsedTimer clock;
    clock.start();
    qint64 windowStart = -1, windowEnd = -1;
    int waitingForFirst = clients;
    bool sending = true;
    long lost = 0;

    auto send = [&](Client& c) {
        c.got = 0;
        c.sentAt = clock.nsecsElapsed();
        c.inFlight = true;
        c.socket->write(c.request);
    };
    for (int i = 0; i < clients; ++i) {
        Client& c = cs[size_t(i)];
        c.request = requestFor(i);
        c.expect = line.AnswerLen[size_t(i)];
        c.socket = std::make_unique<QTcpSocket>();
        c.socket->connectToHost(QStringLiteral("127.0.0.1"), line.Port);
        if (!c.socket->waitForConnected(3000)) {
            std::fprintf(stderr, "cannot connect client %d\n", i);
            return {};
        }
        c.socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QTcpSocket* raw = c.socket.get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [&, raw, i] {
            Client& me = cs[size_t(i)];
            me.got += int(raw->readAll().size());
            if (!me.inFlight || me.got < me.expect)
                return;
            const qint64 now = clock.nsecsElapsed();
            me.inFlight = false;
            if (windowStart >= 0 && now >= windowStart && now < windowEnd)
                latencies.push_back(now - me.sentAt);
            if (!me.answered) {
                me.answered = true;
                if (--waitingForFirst == 0) {
                    windowStart = now;
                    windowEnd = now + qint64(millis) * 1000000;
                }
            }
            if (sending)
                send(me);
        });
    }
    for (Client& c : cs)
        send(c);
    // A request the agent dropped (no answer in time) is sent again and counted as lost.
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        for (Client& c : cs)
            if (c.inFlight && now - c.sentAt > LostAfterNs && sending) {
                ++lost;
                send(c);
            }
    });
    watchdog.start(200);
    const qint64 giveUp = 60LL * 1000000000;
    while (clock.nsecsElapsed() < giveUp && (windowEnd < 0 || clock.nsecsElapsed() < windowEnd))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    sending = false;
    // Let the reads in flight finish, so that the next run starts on an empty queue.
    const qint64 drainUntil = clock.nsecsElapsed() + LostAfterNs;
    while (clock.nsecsElapsed() < drainUntil
           && std::any_of(cs.begin(), cs.end(), [](const Client& c) { return c.inFlight; }))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    for (Client& c : cs)
        c.socket->close();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    Result r;
    r.lost = lost;
    if (windowStart < 0) {
        std::fprintf(stderr, "not every client got an answer within %lld s\n", giveUp / 1000000000);
        return r;
    }
    r.count = long(latencies.size());
    r.perSecond = r.count / (double(windowEnd - windowStart) / 1e9);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        r.p50ms = percentile(latencies, 0.5) / 1e6;
        r.p99ms = percentile(latencies, 0.99) / 1e6;
    }
    return r;
}

std::vector<int> intList(const QString& text)
{
    std::vector<int> v;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const int n = part.trimmed().toInt(); n > 0)
            v.push_back(n);
    return v;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    const bool parsed = parseArguments(
        app.arguments(), o,
        "bench_line [--agent PATH] [--sim PATH] [--seconds S] [--clients 1,10,50] [--baud 19200,115200] "
        "[--via pty,tcp,rfc2217]",
        [&](const QString& name, const QString& value) {
            if (name == QLatin1String("--clients"))
                o.clients = intList(value);
            else if (name == QLatin1String("--baud"))
                o.bauds = intList(value);
            else if (name == QLatin1String("--via"))
                o.vias = value.split(QLatin1Char(','), Qt::SkipEmptyParts);
            else
                return false;
            return true;
        });
    if (!parsed)
        return 2;
    if (o.seconds <= 0 || o.clients.empty() || o.bauds.empty()) {
        std::fprintf(stderr, "bench_line: nothing to measure\n");
        return 2;
    }
    const int millis = int(o.seconds * 1000);
    const int maxClients = *std::max_element(o.clients.begin(), o.clients.end());

    for (const QString& via : o.vias)
        if (via != QLatin1String("pty") && via != QLatin1String("tcp") && via != QLatin1String("rfc2217")) {
            std::fprintf(stderr, "bench_line: --via takes pty, tcp and rfc2217\n");
            return 2;
        }

    std::printf("agent %s\nload average %s\n", qPrintable(o.agent), loadAverage().constData());
    std::printf("%-8s %-8s %8s %10s %10s %7s %9s %9s %11s %5s\n", "via", "clients", "baud", "answers/s", "limit/s", "ratio",
                "p50 ms", "p99 ms", "p50/N*round", "lost");
    for (const QString& via : o.vias) {
        for (const int baud : o.bauds) {
            Line line;
            if (!line.start(o, baud, true, via) || !line.learnAnswers(maxClients))
                return 1;
            for (const int clients : o.clients) {
                const Result r = drive(line, clients, millis);
                const double limit = line.limit(clients, baud);
                const double idealP50 = clients * 1000.0 / limit;  // ms: every client's round before ours
                std::printf("%-8s %-8d %8d %10.1f %10.1f %7.2f %9.2f %9.2f %11.2f %5ld\n", qPrintable(via), clients, baud,
                            r.perSecond, limit, r.perSecond / limit, r.p50ms, r.p99ms, r.p50ms / idealP50, r.lost);
                std::fflush(stdout);
            }
            line.stop();
        }
    }

    // The agent's own share: one client, an exchange that answers at once; the round trip
    // of each way of reaching it against the first one's.
    double firstP50 = 0;
    for (const QString& via : o.vias) {
        Line instant;
        if (!instant.start(o, 115200, false, via) || !instant.learnAnswers(1))
            return 1;
        const Result r = drive(instant, 1, millis);
        if (firstP50 <= 0)
            firstP50 = r.p50ms;
        std::printf("1 client, instant exchange, %s: %.0f answers/s, p50 %.1f us, p99 %.1f us, p50 %.2f x %s\n",
                    qPrintable(via), r.perSecond, r.p50ms * 1000, r.p99ms * 1000, firstP50 > 0 ? r.p50ms / firstP50 : 0.0,
                    qPrintable(o.vias.first()));
        std::fflush(stdout);
        instant.stop();
    }
    std::printf("load average %s\n", loadAverage().constData());
    return 0;
}
