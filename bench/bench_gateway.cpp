// Throughput and latency of answers served from the response cache, against a minimal
// loopback echo server as the ceiling, in the same run.
//   bench_gateway [--seconds S] [--pages N]
// Starts the exchange simulator and the agent (both beside this program), warms the cache
// with one read, then drives 1, 10 and 100 concurrent clients that each send the read and
// wait for its answer, again and again. With --pages, the same again while N console pages
// poll the agent's /console/state as the page does (twice a second, on a kept connection).
#include "BenchSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using orvex::bench::freePort;
using orvex::bench::percentile;
using orvex::bench::readLineStartingWith;

// The echo server sends these same three bytes back unchanged, so its rows carry the same request
// as the agent's.
const QByteArray Request = QByteArray::fromHex("000001");  // read of Global[1]: kept for an hour

// Stays all zero when a client cannot connect; main checks perSecond and p50us for zero before it
// divides by them.
struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
    long count = 0;
};

// N clients in one event loop, each with one request in flight.
Result drive(quint16 port, int clients, int millis)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    std::vector<qint64> sentAt(static_cast<size_t>(clients));
    std::vector<qint64> latencies;
    // Room for about a million samples, so that appending inside the timed loop does not
    // reallocate.
    latencies.reserve(1 << 20);
    QElapsedTimer clock;
    clock.start();
    bool running = true;
    for (int i = 0; i < clients; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!s->waitForConnected(3000)) {
            std::fprintf(stderr, "cannot connect client %d\n", i);
            return {};
        }
        s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QTcpSocket* raw = s.get();
        // Each readyRead counts as one answer and at once sends the next request, so each client
        // keeps one request in flight; the latency runs from that client's sentAt.
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [&, raw, i] {
            raw->readAll();
            latencies.push_back(clock.nsecsElapsed() - sentAt[static_cast<size_t>(i)]);
            // After the stop, answers still arriving are recorded but no new request goes out, so
            // the clients run dry.
            if (!running)
                return;
            sentAt[static_cast<size_t>(i)] = clock.nsecsElapsed();
            raw->write(Request);
        });
        sockets.push_back(std::move(s));
    }
    // Taken before the first writes, so the first requests' sending time counts in the rate.
    const qint64 start = clock.nsecsElapsed();
    for (int i = 0; i < clients; ++i) {
        sentAt[static_cast<size_t>(i)] = clock.nsecsElapsed();
        sockets[static_cast<size_t>(i)]->write(Request);
    }
    // The loop below runs until this timer clears running, waking at least every 50 ms.
    QTimer::singleShot(millis, [&] { running = false; });
    while (running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = (clock.nsecsElapsed() - start) / 1e9;
    // Lets answers already on their way arrive; their latencies join the samples, while the rate's
    // time span is already fixed above.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    Result r;
    r.count = static_cast<long>(latencies.size());
    // For example, 30000 answers in 3.0 s give 10000 requests a second.
    r.perSecond = r.count / seconds;
    if (!latencies.empty()) {
        // percentile needs the samples in ascending order: of 1000 samples, p99 takes index 990.
        std::sort(latencies.begin(), latencies.end());
        r.p50us = percentile(latencies, 0.5) / 1000.0;
        r.p99us = percentile(latencies, 0.99) / 1000.0;
    }
    return r;
}

// One open console page: asks for the state after the newest entry it has, half a second
// after each answer.
class ConsolePage : public QObject {
public:
    // Connects synchronously (up to 3 s) and asks at once; the timer is single-shot and restarted
    // only by take, so each page has at most one request outstanding.
    explicit ConsolePage(quint16 port) : Port(port)
    {
        QObject::connect(&Socket, &QTcpSocket::readyRead, this, [this] { take(); });
        QObject::connect(&Next, &QTimer::timeout, this, [this] { ask(); });
        Next.setSingleShot(true);
        Socket.connectToHost(QStringLiteral("127.0.0.1"), Port);
        Socket.waitForConnected(3000);
        ask();
    }
    long Answers = 0;

private:
    void ask()
    {
        // Newest starts at 0 and then carries the newest log entry of the last answer, so each
        // request asks only for what came after it.
        Socket.write("GET /console/state?after=" + QByteArray::number(Newest) + " HTTP/1.1\r\nHost: agent\r\n\r\n");
    }
    void take()
    {
        // An answer may arrive over several reads, so bytes pile up here until a whole response is
        // present.
        Buffer += Socket.readAll();
        const qsizetype head = Buffer.indexOf("\r\n\r\n");
        if (head < 0)
            return;
        const qsizetype at = Buffer.indexOf("Content-Length: ");
        // 16 is the length of "Content-Length: "; the number runs from there to the end of that
        // header line.
        const qsizetype length = at < 0 ? -1 : Buffer.mid(at + 16, Buffer.indexOf("\r\n", at) - at - 16).toLongLong();
        // Waits for the whole body: with the header ending at index 100 and a length of 50, at
        // least 154 bytes are needed.
        if (length < 0 || Buffer.size() < head + 4 + length)
            return;
        const QJsonObject state = QJsonDocument::fromJson(Buffer.mid(head + 4, length)).object();
        // A missing "log" or "newest" yields 0, so the next request asks again from the start.
        Newest = state.value(QStringLiteral("log")).toObject().value(QStringLiteral("newest")).toInteger();
        // Drops only the response just read, so any bytes of a following one stay at the front of
        // the buffer.
        Buffer.remove(0, head + 4 + length);
        ++Answers;
        // The next request goes out half a second after this answer, so each page asks at most
        // twice a second.
        Next.start(500);
    }
    quint16 Port;
    QTcpSocket Socket;
    QTimer Next;
    QByteArray Buffer;
    qint64 Newest = 0;
};

// Runs in a child copy of this program, started by main with --echo-server, so the echo side has
// its own process and event loop.
int runEchoServer(quint16 port)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            // Writes back each chunk as it arrives; the socket is deleted once the peer
            // disconnects.
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    // The parent reads this line through the "ECHO " prefix to learn the port.
    std::printf("ECHO %u\n", server.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args[1] == QLatin1String("--echo-server"))
        return runEchoServer(args[2].toUShort());
    int seconds = 3;
    // i > 0 skips the program name, and the value must follow the option.
    if (const int i = args.indexOf(QStringLiteral("--seconds")); i > 0 && i + 1 < args.size())
        seconds = args[i + 1].toInt();
    int pages = 0;
    if (const int i = args.indexOf(QStringLiteral("--pages")); i > 0 && i + 1 < args.size())
        pages = args[i + 1].toInt();
    const QString bin = QCoreApplication::applicationDirPath();

    QProcess sim;
    sim.start(bin + QStringLiteral("/orvex-exchange-sim"), {});
    const QString pty = readLineStartingWith(sim, "PTY ", 5000);
    if (pty.isEmpty()) {
        std::fprintf(stderr, "the exchange simulator did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    const quint16 agentPort = freePort();
    // freePort closes its listener before returning, so two calls can give the same port; this
    // loop keeps the two apart.
    quint16 statusPort = freePort();
    while (statusPort == agentPort)
        statusPort = freePort();
    QFile ini(dir.filePath(QStringLiteral("Agent.ini")));
    ini.open(QIODevice::WriteOnly);
    // The status port is written only when pages are asked for; otherwise the key is 0.
    ini.write(QStringLiteral("[Set]\nPort=%1:19200,N,8,1\nIPPort=%2\nReadUct=0\nMaxCache=110\nStatusPort=%3\n"
                             "[Log]\nCom_In=0\nCom_PureIn=0\nTCP/IP_In=0\nTCP/IP_Out=0\n")
                  .arg(pty)
                  .arg(agentPort)
                  .arg(pages > 0 ? statusPort : 0)
                  .toUtf8());
    ini.close();
    QProcess agent;
    agent.setWorkingDirectory(dir.path());
    agent.start(bin + QStringLiteral("/orvex-agent"), {QStringLiteral("--headless"), QStringLiteral("--config"), ini.fileName()});
    // An empty prefix makes the agent's first output line, whatever it says, count as a sign that
    // it started.
    if (readLineStartingWith(agent, "", 5000).isEmpty()) {
        std::fprintf(stderr, "the agent did not start\n");
        return 1;
    }
    // Warm the cache: the first read goes to the exchange.
    {
        QTcpSocket warm;
        // Up to 50 attempts of 200 ms while the agent is not yet listening; abort resets the
        // socket before the next try.
        for (int i = 0; i < 50 && warm.state() != QAbstractSocket::ConnectedState; ++i) {
            warm.connectToHost(QStringLiteral("127.0.0.1"), agentPort);
            if (!warm.waitForConnected(200)) {
                warm.abort();
                agent.waitForReadyRead(100);  // the agent is still starting
            }
        }
        QByteArray got;
        // Up to 30 tries of 500 ms: the first answer has to come from the exchange, after which
        // the cache holds it.
        for (int i = 0; i < 30 && got.isEmpty(); ++i) {
            warm.write(Request);
            warm.waitForReadyRead(500);
            got = warm.readAll();
        }
        if (got.isEmpty()) {
            agent.waitForReadyRead(500);
            std::fprintf(stderr, "no answer from the agent:\n%s\n", agent.readAll().constData());
            return 1;
        }
    }

    QProcess echo;
    echo.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo-server"), QString::number(freePort())});
    // Gives port 0 when no ECHO line came within 5 s.
    const quint16 echoPort = readLineStartingWith(echo, "ECHO ", 5000).toUShort();

    std::printf("%-8s %12s %10s %10s   %12s %10s %10s   %7s\n", "clients", "agent req/s", "p50 us", "p99 us", "echo req/s",
                "p50 us", "p99 us", "ratio");
    std::vector<Result> quiet;
    // Agent and echo server are driven one after the other for each client count, so the two never
    // compete for the CPU.
    for (int clients : {1, 10, 100}) {
        const Result a = drive(agentPort, clients, seconds * 1000);
        const Result e = drive(echoPort, clients, seconds * 1000);
        quiet.push_back(a);
        std::printf("%-8d %12.0f %10.1f %10.1f   %12.0f %10.1f %10.1f   %6.0f%%\n", clients, a.perSecond, a.p50us, a.p99us,
                    e.perSecond, e.p50us, e.p99us, e.perSecond > 0 ? 100.0 * a.perSecond / e.perSecond : 0.0);
        std::fflush(stdout);
    }
    if (pages > 0) {
        // The pages live in this event loop, beside the clients, as they would in browsers.
        std::vector<std::unique_ptr<ConsolePage>> open;
        for (int i = 0; i < pages; ++i)
            open.push_back(std::make_unique<ConsolePage>(statusPort));
        std::printf("\nwith %d console pages open\n%-8s %12s %10s %10s   %14s %14s\n", pages, "clients", "agent req/s", "p50 us",
                    "p99 us", "req/s vs none", "p50 vs none");
        int row = 0;
        for (int clients : {1, 10, 100}) {
            const Result a = drive(agentPort, clients, seconds * 1000);
            // quiet holds the rows in the same 1, 10, 100 order, so row picks the matching
            // measurement without pages.
            const Result& q = quiet[static_cast<size_t>(row++)];
            std::printf("%-8d %12.0f %10.1f %10.1f   %13.0f%% %13.0f%%\n", clients, a.perSecond, a.p50us, a.p99us,
                        q.perSecond > 0 ? 100.0 * a.perSecond / q.perSecond : 0.0, q.p50us > 0 ? 100.0 * a.p50us / q.p50us : 0.0);
            std::fflush(stdout);
        }
        long answers = 0;
        for (const auto& p : open)
            answers += p->Answers;
        std::printf("state answers to the pages: %ld\n", answers);
    }
    // The echo server and simulator are killed outright; the agent gets terminate first and up to
    // 5 s to exit.
    echo.kill();
    echo.waitForFinished(2000);
    agent.terminate();
    agent.waitForFinished(5000);
    sim.kill();
    sim.waitForFinished(2000);
    return 0;
}
