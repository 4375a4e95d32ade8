// The status server on its own: what each path and method answers, and that no peer can
// make it hold much or keep a connection for long (silent, dribbling, non-reading peers).
#include "HttpClient.h"
#include "status/StatusServer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <vector>

using namespace orvex;
using namespace orvex::test;

namespace {

TAgentFigures sampleFigures()
{
    TAgentFigures f;
    f.LinkUp = true;
    f.CommState = 20;
    f.QueueDepth = 3;
    f.Engine.RequestsSent[static_cast<size_t>(EngineCounters::KindIndex('T'))] = 7;
    f.Gateway.ByCache = 5;
    f.PortSettings = QStringLiteral("/dev/ttyUSB0:19200,N,8,1");
    f.AgentVersion = QStringLiteral("1.75");
    f.ExchangeVersion = QStringLiteral("2.05");
    f.LastLogLines = QStringList{QStringLiteral("10:00:00.1  ---- Start Orvex Agent ----")};
    return f;
}

struct Server {
    explicit Server(TStatusLimits limits = {}) : S([] { return sampleFigures(); }, limits)
    {
        QString error;
        Listening = S.Listen(QHostAddress::LocalHost, 0, &error);
    }
    TStatusServer S;
    bool Listening = false;
};

std::unique_ptr<QTcpSocket> connectTo(quint16 port)
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port);
    return s;
}

bool closed(const QTcpSocket& s) { return s.state() == QAbstractSocket::UnconnectedState; }

}  // namespace

class StatusServerTest : public QObject {
    Q_OBJECT
private slots:
    void pathsAndMethods_data();
    void pathsAndMethods();
    void bodiesCarryTheFigures();
    void connectionsBeyondTheLimitAreClosedAtOnce();
    void silentConnectionsAreClosedWhenIdle();
    void aRequestCannotGrowPastItsBuffer();
    void aPeerThatNeverReadsIsDropped();
    void portInUseIsReported();
};

void StatusServerTest::pathsAndMethods_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("metrics") << QByteArray("GET") << QByteArray("/metrics") << 200
                             << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    QTest::newRow("metrics with a query") << QByteArray("GET") << QByteArray("/metrics?x=1") << 200
                                          << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    QTest::newRow("status") << QByteArray("GET") << QByteArray("/status") << 200 << QByteArray("application/json");
    QTest::newRow("console page") << QByteArray("GET") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8");
    QTest::newRow("console script") << QByteArray("GET") << QByteArray("/console.js") << 200
                                    << QByteArray("text/javascript; charset=utf-8");
    QTest::newRow("console style") << QByteArray("GET") << QByteArray("/console.css") << 200
                                   << QByteArray("text/css; charset=utf-8");
    QTest::newRow("console state") << QByteArray("GET") << QByteArray("/console/state?after=0") << 200
                                   << QByteArray("application/json");
    QTest::newRow("POST console state") << QByteArray("POST") << QByteArray("/console/state") << 405
                                        << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("PUT page") << QByteArray("PUT") << QByteArray("/") << 405 << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("below the console") << QByteArray("GET") << QByteArray("/console/state/x") << 404
                                       << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("no directory listing") << QByteArray("GET") << QByteArray("/console/") << 404
                                          << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("unknown") << QByteArray("GET") << QByteArray("/nope") << 404 << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("below metrics") << QByteArray("GET") << QByteArray("/metrics/x") << 404
                                   << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("POST metrics") << QByteArray("POST") << QByteArray("/metrics") << 405
                                  << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("HEAD status") << QByteArray("HEAD") << QByteArray("/status") << 405 << QByteArray();
    QTest::newRow("PUT status") << QByteArray("PUT") << QByteArray("/status") << 405
                                << QByteArray("text/plain; charset=utf-8");
    QTest::newRow("DELETE unknown") << QByteArray("DELETE") << QByteArray("/nope") << 404
                                    << QByteArray("text/plain; charset=utf-8");
}

void StatusServerTest::pathsAndMethods()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    Server server;
    QVERIFY(server.Listening);
    const HttpReply r = HttpRequest(server.S.Port(), method, path);
    QCOMPARE(r.Status, status);
    if (!contentType.isEmpty())
        QCOMPARE(r.Header("Content-Type"), contentType);
    if (status == 405)
        QCOMPARE(r.Header("Allow"), QByteArray("GET"));
    // The console's answers carry the guards of a page that loads nothing from elsewhere.
    const bool console = status == 200 && !path.startsWith("/metrics") && !path.startsWith("/status");
    QCOMPARE(r.Header("Content-Security-Policy").startsWith("default-src 'none'"), console);
    QCOMPARE(r.Header("X-Content-Type-Options") == "nosniff", console);
    if (console)
        QVERIFY(!r.Body.isEmpty());
}

void StatusServerTest::bodiesCarryTheFigures()
{
    Server server;
    QVERIFY(server.Listening);
    const QByteArray metrics = HttpGet(server.S.Port(), "/metrics").Body;
    QVERIFY2(metrics.contains("\norvex_comm_state 20\n"), metrics.constData());
    QVERIFY(metrics.contains("\norvex_requests_sent_total{kind=\"T\"} 7\n"));
    QVERIFY(metrics.contains("\norvex_client_requests_total{answered_by=\"cache\"} 5\n"));
    QVERIFY(metrics.startsWith("# HELP orvex_link_up "));
    const QJsonObject status = QJsonDocument::fromJson(HttpGet(server.S.Port(), "/status").Body).object();
    QCOMPARE(status.value("PortSettings").toString(), QStringLiteral("/dev/ttyUSB0:19200,N,8,1"));
    QCOMPARE(status.value("exchangeVersion").toString(), QStringLiteral("2.05"));
    QCOMPARE(status.value("queueDepth").toInt(), 3);
    QCOMPARE(status.value("log").toArray().size(), 1);
}

void StatusServerTest::connectionsBeyondTheLimitAreClosedAtOnce()
{
    TStatusLimits limits;
    limits.MaxConnections = 3;
    Server server(limits);
    QVERIFY(server.Listening);
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(connectTo(server.S.Port()));
    QTRY_COMPARE(server.S.OpenConnections(), 3);
    auto extra = connectTo(server.S.Port());
    QTRY_VERIFY_WITH_TIMEOUT(closed(*extra), 2000);
    QCOMPARE(server.S.OpenConnections(), 3);
    held.pop_back();  // one leaves: the next is served again
    QTRY_COMPARE(server.S.OpenConnections(), 2);
    QCOMPARE(HttpGet(server.S.Port(), "/metrics").Status, 200);
}

void StatusServerTest::silentConnectionsAreClosedWhenIdle()
{
    TStatusLimits limits;
    limits.IdleTimeoutMs = 300;
    Server server(limits);
    QVERIFY(server.Listening);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(connectTo(server.S.Port()));
    QTRY_COMPARE(server.S.OpenConnections(), 5);
    QElapsedTimer t;
    t.start();
    QTRY_COMPARE_WITH_TIMEOUT(server.S.OpenConnections(), 0, 3000);
    QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
    for (const auto& s : silent)
        QTRY_VERIFY(closed(*s));
}

void StatusServerTest::aRequestCannotGrowPastItsBuffer()
{
    // A peer that keeps sending one endless header line: once the connection's buffer is full,
    // nothing more is read, so its trickle no longer counts as activity and it times out.
    TStatusLimits limits;
    limits.MaxRequestBytes = 1024;
    limits.IdleTimeoutMs = 300;
    Server server(limits);
    QVERIFY(server.Listening);
    const auto dribble = [&server](int firstBytes) {
        auto s = connectTo(server.S.Port());
        if (!QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }, 2000))
            return -1;
        s->write("GET /metrics HTTP/1.1\r\nX-Long: " + QByteArray(firstBytes, 'a'));
        QElapsedTimer t;
        t.start();
        while (!closed(*s) && t.elapsed() < 1500) {
            s->write("a");
            QTest::qWait(50);
        }
        return closed(*s) ? static_cast<int>(t.elapsed()) : -1;
    };
    // Within the buffer the trickle keeps the connection alive for the whole 1.5 s ...
    QCOMPARE(dribble(100), -1);
    // ... past it the connection goes after about one idle time.
    const int ms = dribble(4096);
    QVERIFY2(ms >= 0 && ms < 1200, qPrintable(QString::number(ms)));
}

void StatusServerTest::aPeerThatNeverReadsIsDropped()
{
    TStatusLimits limits;
    limits.MaxUnsentBytes = 64 * 1024;
    Server server(limits);
    QVERIFY(server.Listening);
    auto s = connectTo(server.S.Port());
    s->setReadBufferSize(1);  // this peer takes (almost) nothing off the line
    QVERIFY(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }, 2000));
    int sent = 0;
    QElapsedTimer t;
    t.start();
    while (!closed(*s) && t.elapsed() < 20000) {
        s->write("GET /status HTTP/1.1\r\nHost: x\r\n\r\n");
        ++sent;
        QTest::qWait(1);
    }
    QVERIFY2(closed(*s), qPrintable(QStringLiteral("still open after %1 requests").arg(sent)));
    QTRY_COMPARE(server.S.OpenConnections(), 0);
    QCOMPARE(HttpGet(server.S.Port(), "/metrics").Status, 200);
}

void StatusServerTest::portInUseIsReported()
{
    Server first;
    QVERIFY(first.Listening);
    TStatusServer second([] { return TAgentFigures(); });
    QString error;
    QVERIFY(!second.Listen(QHostAddress::LocalHost, first.S.Port(), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(second.Port(), quint16(0));
}

QTEST_GUILESS_MAIN(StatusServerTest)
#include "test_status_server.moc"
