// The status server on its own: what each path and method answers, and that no peer can
// make it hold much or keep a connection for long (silent, dribbling, non-reading peers),
// over plain HTTP and over HTTPS; the login every request passes when users are set.
#include "HttpClient.h"
#include "TestCertificate.h"
#include "base/Clock.h"
#include "status/PasswordHash.h"
#include "status/StatusServer.h"
#include "status/StatusTls.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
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

// The certificate of this test run, made once.
struct Tls {
    QTemporaryDir Dir;
    TestCertificate Cert;
    QSslConfiguration Server;
    QString Error;
    bool Make()
    {
        TTlsFile failed = TTlsFile::None;
        return Cert.Make(Dir.path(), &Error) && LoadStatusTls(Cert.CertificatePath, Cert.KeyPath, &Server, &failed, &Error);
    }
};
Tls* TheTls = nullptr;

struct Server {
    explicit Server(TStatusLimits limits = {}, bool tls = false, const QString& users = QString(),
                    TStatusServer::LogFunction log = {})
        : S([] { return sampleFigures(); }, limits)
    {
        if (tls)
            S.SetTls(TheTls->Server);
        if (!users.isEmpty())
            S.SetLogin(TStatusLogin(users));
        S.SetLog(std::move(log));
        QString error;
        Listening = S.Listen(QHostAddress::LocalHost, 0, &error);
    }
    TStatusServer S;
    bool Listening = false;
};

// A client socket; over TLS it trusts the test's certificate and shakes hands at once.
std::unique_ptr<QSslSocket> connectTo(quint16 port, bool tls = false)
{
    auto s = std::make_unique<QSslSocket>();
    if (tls) {
        QSslConfiguration c = s->sslConfiguration();
        c.setCaCertificates({TheTls->Cert.Certificate});
        s->setSslConfiguration(c);
        s->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, QStringLiteral("localhost"));
    } else {
        s->connectToHost(QHostAddress::LocalHost, port);
    }
    return s;
}

// Connected, and over TLS encrypted.
bool ready(const QSslSocket& s, bool tls)
{
    return tls ? s.isEncrypted() : s.state() == QAbstractSocket::ConnectedState;
}

HttpReply get(quint16 port, bool tls, const QByteArray& path, const QByteArray& method = "GET",
              const QByteArray& authorization = QByteArray())
{
    HttpOptions o;
    o.Tls = tls;
    if (tls)
        o.Trusted = {TheTls->Cert.Certificate};
    if (!authorization.isNull())
        o.Headers.append({"Authorization", authorization});
    return HttpRequest(port, method, path, o);
}

bool closed(const QTcpSocket& s) { return s.state() == QAbstractSocket::UnconnectedState; }

// The test's own clocks: the monotonic one the limits run on, and the wall clock, which an
// operator or NTP may set back.
struct Clocks {
    int64_t SteadyNow = 1'000'000'000'000;
    double Wall = 45000.25;
    Clocks()
    {
        SetSteadyClock([this] { return SteadyNow; });
        SetClock([this] { return Wall; });
    }
    ~Clocks()
    {
        SetSteadyClock({});
        SetClock({});
    }
    void Advance(double seconds)
    {
        SteadyNow += static_cast<int64_t>(seconds * 1e9);
        Wall += seconds * OneSecondInDays;
    }
};

// A peer that sends its bytes one at a time with a pause between: a request head over
// plain HTTP; over TLS the header of a handshake record announcing more than ever comes.
struct Trickle {
    QTcpSocket Socket;
    QByteArray Bytes;
    int Sent = 0;
    QTimer Timer;
    Trickle(quint16 port, bool tls, int everyMs, const QHostAddress& from = QHostAddress())
        : Bytes(tls ? QByteArray::fromHex("1603010200") + QByteArray(200, '\x01') : QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
    {
        if (!from.isNull())
            Socket.bind(from, 0);
        Socket.connectToHost(QHostAddress::LocalHost, port);
        Timer.setInterval(everyMs);
        QObject::connect(&Timer, &QTimer::timeout, &Timer, [this] {
            if (Socket.state() == QAbstractSocket::ConnectedState && Sent < Bytes.size())
                Socket.write(Bytes.mid(Sent++, 1));
        });
        Timer.start();
    }
};

void addTlsColumn()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("HTTP") << false;
    QTest::newRow("HTTPS") << true;
}

}  // namespace

class StatusServerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pathsAndMethods_data();
    void pathsAndMethods();
    void bodiesCarryTheFigures();
    void connectionsBeyondTheLimitTakeAWaitingOrIdlePlace_data() { addTlsColumn(); }
    void connectionsBeyondTheLimitTakeAWaitingOrIdlePlace();
    void silentConnectionsAreClosedWhenIdle_data() { addTlsColumn(); }
    void silentConnectionsAreClosedWhenIdle();
    void aRequestCannotGrowPastItsBuffer_data() { addTlsColumn(); }
    void aRequestCannotGrowPastItsBuffer();
    void aPeerThatNeverReadsIsDropped_data() { addTlsColumn(); }
    void aPeerThatNeverReadsIsDropped();
    void portInUseIsReported();
    void plainHttpToTheHttpsPortGetsNoPage();
    void loginGate_data();
    void loginGate();
    void failedLoginsAreLoggedOnceAMinute();
    void aPollingPageIsCheckedOnce();
    void aTrickledRequestHeadMeetsItsDeadline_data() { addTlsColumn(); }
    void aTrickledRequestHeadMeetsItsDeadline();
    void fewConnectionsPerAddressAndSlowOnesGiveWay();
    void hostHeaderGuard_data();
    void hostHeaderGuard();
    void guessesFromOtherAddressesDoNotHoldOffARightLogin();

private:
    QString Users;  // "anna" with a yescrypt hash of "heslo-anny"
};

void StatusServerTest::initTestCase()
{
    TheTls = new Tls;
    QVERIFY2(TheTls->Make(), qPrintable(TheTls->Error));
    QString error;
    const QByteArray hash = HashPassword("heslo-anny", &error);
    QVERIFY2(!hash.isEmpty(), qPrintable(error));
    Users = "anna:" + QString::fromLatin1(hash);
}

void StatusServerTest::cleanupTestCase()
{
    delete TheTls;
    TheTls = nullptr;
    SetClock({});
}

void StatusServerTest::pathsAndMethods_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name) << false; };
    const auto tlsRow = [](const char* name) -> QTestData& { return QTest::newRow(name) << true; };
    tlsRow("HTTPS metrics") << QByteArray("GET") << QByteArray("/metrics") << 200
                            << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    tlsRow("HTTPS status") << QByteArray("GET") << QByteArray("/status") << 200 << QByteArray("application/json");
    tlsRow("HTTPS unknown") << QByteArray("GET") << QByteArray("/nope") << 404 << QByteArray("text/plain; charset=utf-8");
    tlsRow("HTTPS POST metrics") << QByteArray("POST") << QByteArray("/metrics") << 405
                                 << QByteArray("text/plain; charset=utf-8");
    row("metrics") << QByteArray("GET") << QByteArray("/metrics") << 200
                             << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    row("metrics with a query") << QByteArray("GET") << QByteArray("/metrics?x=1") << 200
                                          << QByteArray("text/plain; version=0.0.4; charset=utf-8");
    row("status") << QByteArray("GET") << QByteArray("/status") << 200 << QByteArray("application/json");
    row("console page") << QByteArray("GET") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8");
    row("console script") << QByteArray("GET") << QByteArray("/console.js") << 200
                                    << QByteArray("text/javascript; charset=utf-8");
    row("console style") << QByteArray("GET") << QByteArray("/console.css") << 200
                                   << QByteArray("text/css; charset=utf-8");
    row("console state") << QByteArray("GET") << QByteArray("/console/state?after=0") << 200
                                   << QByteArray("application/json");
    row("POST console state") << QByteArray("POST") << QByteArray("/console/state") << 405
                                        << QByteArray("text/plain; charset=utf-8");
    row("PUT page") << QByteArray("PUT") << QByteArray("/") << 405 << QByteArray("text/plain; charset=utf-8");
    row("below the console") << QByteArray("GET") << QByteArray("/console/state/x") << 404
                                       << QByteArray("text/plain; charset=utf-8");
    row("no directory listing") << QByteArray("GET") << QByteArray("/console/") << 404
                                          << QByteArray("text/plain; charset=utf-8");
    row("unknown") << QByteArray("GET") << QByteArray("/nope") << 404 << QByteArray("text/plain; charset=utf-8");
    tlsRow("HTTPS console page") << QByteArray("GET") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8");
    tlsRow("HTTPS console state") << QByteArray("GET") << QByteArray("/console/state") << 200 << QByteArray("application/json");
    row("below metrics") << QByteArray("GET") << QByteArray("/metrics/x") << 404
                                   << QByteArray("text/plain; charset=utf-8");
    row("POST metrics") << QByteArray("POST") << QByteArray("/metrics") << 405
                                  << QByteArray("text/plain; charset=utf-8");
    row("HEAD status") << QByteArray("HEAD") << QByteArray("/status") << 405 << QByteArray();
    row("PUT status") << QByteArray("PUT") << QByteArray("/status") << 405
                                << QByteArray("text/plain; charset=utf-8");
    row("DELETE unknown") << QByteArray("DELETE") << QByteArray("/nope") << 404
                                    << QByteArray("text/plain; charset=utf-8");
}

void StatusServerTest::pathsAndMethods()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    Server server({}, tls);
    QVERIFY(server.Listening);
    const HttpReply r = get(server.S.Port(), tls, path, method);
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

void StatusServerTest::connectionsBeyondTheLimitTakeAWaitingOrIdlePlace()
{
    QFETCH(bool, tls);
    TStatusLimits limits;
    limits.MaxConnections = 3;
    Server server(limits, tls);
    QVERIFY(server.Listening);
    std::vector<std::unique_ptr<QSslSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(server.S.Port(), tls));
        // Each is answered and stays open for more, the first the longest idle.
        QTRY_VERIFY(ready(*held.back(), tls));
        held.back()->write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QTRY_VERIFY(held.back()->bytesAvailable() > 0);
        QTest::qWait(20);
    }
    QTRY_COMPARE(server.S.OpenConnections(), 3);
    // A newcomer takes the place of the longest idle; the count never passes the limit.
    // Over TLS a connection counts from its first byte, before its handshake is over.
    std::unique_ptr<QTcpSocket> extra = connectTo(server.S.Port());
    QTRY_VERIFY_WITH_TIMEOUT(closed(*held[0]), 2000);
    QCOMPARE(server.S.OpenConnections(), 3);
    QVERIFY(!closed(*extra) && !closed(*held[1]) && !closed(*held[2]));
    // The next takes the place of the one that has sent nothing yet, before any idle one.
    std::unique_ptr<QTcpSocket> another = connectTo(server.S.Port());
    QTRY_VERIFY_WITH_TIMEOUT(closed(*extra), 2000);
    QVERIFY(!closed(*held[1]) && !closed(*held[2]));
    QCOMPARE(server.S.OpenConnections(), 3);
    QCOMPARE(get(server.S.Port(), tls, "/metrics").Status, 200);
    QVERIFY(server.S.OpenConnections() <= 3);
}

void StatusServerTest::silentConnectionsAreClosedWhenIdle()
{
    QFETCH(bool, tls);
    TStatusLimits limits;
    limits.IdleTimeoutMs = 300;
    Server server(limits, tls);
    QVERIFY(server.Listening);
    // Over TLS: some shake hands and fall silent, one never starts a handshake. The time
    // counts from before the first connection: its idle timer starts when it is accepted,
    // and handshakes may take a good part of the idle time (a sanitizer build).
    QElapsedTimer t;
    t.start();
    std::vector<std::unique_ptr<QSslSocket>> silent;
    for (int i = 0; i < 5; ++i)
        silent.push_back(connectTo(server.S.Port(), tls && i > 0));
    QTRY_COMPARE(server.S.OpenConnections(), 5);
    if (tls)
        QTRY_VERIFY(ready(*silent.back(), true));
    QTRY_COMPARE_WITH_TIMEOUT(server.S.OpenConnections(), 0, 3000);
    QVERIFY2(t.elapsed() >= 250, qPrintable(QString::number(t.elapsed())));
    for (const auto& s : silent)
        QTRY_VERIFY(closed(*s));
}

void StatusServerTest::aRequestCannotGrowPastItsBuffer()
{
    // A peer that keeps sending one endless header line: once the connection's buffer is full,
    // nothing more is read, so its trickle no longer counts as activity and it times out.
    QFETCH(bool, tls);
    TStatusLimits limits;
    limits.MaxRequestBytes = 1024;
    limits.IdleTimeoutMs = 300;
    Server server(limits, tls);
    QVERIFY(server.Listening);
    const auto dribble = [&server, tls](int firstBytes) {
        auto s = connectTo(server.S.Port(), tls);
        if (!QTest::qWaitFor([&] { return ready(*s, tls); }, 2000))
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
    // Over TLS the answers wait encrypted below the socket: they count all the same.
    QFETCH(bool, tls);
    TStatusLimits limits;
    limits.MaxUnsentBytes = 64 * 1024;
    Server server(limits, tls);
    QVERIFY(server.Listening);
    auto s = connectTo(server.S.Port(), tls);
    QVERIFY(QTest::qWaitFor([&] { return ready(*s, tls); }, 2000));
    s->setReadBufferSize(1);  // this peer takes (almost) nothing off the line
    int sent = 0;
    QElapsedTimer t;
    t.start();
    while (!closed(*s) && t.elapsed() < 20000) {
        s->write("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ++sent;
        QTest::qWait(1);
    }
    QVERIFY2(closed(*s), qPrintable(QStringLiteral("still open after %1 requests").arg(sent)));
    QTRY_COMPARE(server.S.OpenConnections(), 0);
    QCOMPARE(get(server.S.Port(), tls, "/metrics").Status, 200);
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

void StatusServerTest::plainHttpToTheHttpsPortGetsNoPage()
{
    Server server({}, true);
    QVERIFY(server.Listening);
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, server.S.Port());
    QVERIFY(QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 2000));
    s.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    QVERIFY(QTest::qWaitFor([&] {
        got += s.readAll();
        return closed(s);
    }, 3000));
    got += s.readAll();
    QVERIFY2(!got.contains("HTTP/") && !got.contains("orvex_"), got.constData());
    QTRY_COMPARE(server.S.OpenConnections(), 0);
    // HTTP on the plain server's port answers, of course.
    Server plain;
    QCOMPARE(get(plain.S.Port(), false, "/metrics").Status, 200);
}

void StatusServerTest::loginGate_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("authorization");  // null: none sent
    QTest::addColumn<int>("status");
    const QByteArray anna = BasicAuthorization("anna", "heslo-anny");
    const QByteArray wrong = BasicAuthorization("anna", "heslo-jiné");
    for (const bool tls : {false, true}) {
        const QByteArray p = tls ? "HTTPS " : "HTTP ";
        QTest::newRow(p + "metrics, right login") << tls << QByteArray("GET") << QByteArray("/metrics") << anna << 200;
        QTest::newRow(p + "status, right login") << tls << QByteArray("GET") << QByteArray("/status") << anna << 200;
        QTest::newRow(p + "metrics, no login") << tls << QByteArray("GET") << QByteArray("/metrics") << QByteArray() << 401;
        QTest::newRow(p + "metrics, wrong password") << tls << QByteArray("GET") << QByteArray("/metrics") << wrong << 401;
        QTest::newRow(p + "status, unknown user") << tls << QByteArray("GET") << QByteArray("/status")
                                                  << BasicAuthorization("eva", "heslo-anny") << 401;
        // Before the login nothing tells which paths and methods exist; after it, as before.
        QTest::newRow(p + "unknown path, no login") << tls << QByteArray("GET") << QByteArray("/nope") << QByteArray() << 401;
        QTest::newRow(p + "POST, no login") << tls << QByteArray("POST") << QByteArray("/metrics") << QByteArray() << 401;
        QTest::newRow(p + "unknown path, right login") << tls << QByteArray("GET") << QByteArray("/nope") << anna << 404;
        QTest::newRow(p + "POST, right login") << tls << QByteArray("POST") << QByteArray("/metrics") << anna << 405;
        // The console is behind the same gate: its page, its script and the state it polls.
        QTest::newRow(p + "console page, no login") << tls << QByteArray("GET") << QByteArray("/") << QByteArray() << 401;
        QTest::newRow(p + "console script, no login") << tls << QByteArray("GET") << QByteArray("/console.js") << QByteArray() << 401;
        QTest::newRow(p + "console state, no login") << tls << QByteArray("GET") << QByteArray("/console/state?after=0")
                                                     << QByteArray() << 401;
        QTest::newRow(p + "console state, wrong password") << tls << QByteArray("GET") << QByteArray("/console/state")
                                                           << wrong << 401;
        QTest::newRow(p + "console state, right login") << tls << QByteArray("GET") << QByteArray("/console/state") << anna
                                                        << 200;
    }
}

void StatusServerTest::loginGate()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    Server server({}, tls, Users);
    QVERIFY(server.Listening);
    const HttpReply r = get(server.S.Port(), tls, path, method, authorization);
    QCOMPARE(r.Status, status);
    if (status == 401) {
        QCOMPARE(r.Header("WWW-Authenticate"), QByteArray("Basic realm=\"Orvex Agent\", charset=\"UTF-8\""));
        QVERIFY2(!r.Body.contains("orvex_") && !r.Body.contains("{"), r.Body.constData());
    }
    if (status == 200)
        QVERIFY(r.Body.contains(path == "/metrics"   ? QByteArray("orvex_link_up")
                                : path == "/status" ? QByteArray("\"PortSettings\"")
                                                    : QByteArray("\"link\"")));
}

void StatusServerTest::failedLoginsAreLoggedOnceAMinute()
{
    Clocks clocks;
    QStringList log;
    Server server({}, true, Users, [&log](const QString& prefix, const QString& text) { log << prefix + ' ' + text; });
    QVERIFY(server.Listening);
    const quint16 port = server.S.Port();
    const QString line = "!Err Neúspěšné přihlášení ke stavovému serveru z adresy 127.0.0.1";
    QCOMPARE(get(port, true, "/metrics").Status, 401);  // asked for a login: not a failed one
    QVERIFY(log.isEmpty());
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-1")).Status, 401);
    QCOMPARE(log, QStringList{line});
    // Straight after a failure this peer's next guess is not checked: it is told to retry.
    const HttpReply soon = get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-2"));
    QCOMPARE(soon.Status, 429);
    QCOMPARE(soon.Header("Retry-After"), QByteArray("1"));
    // The wall clock set back an hour (summer time ends, an NTP step): the pause and the
    // log's minute run on as if nothing happened.
    clocks.Wall -= 3600 * OneSecondInDays;
    clocks.Advance(2);
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-2")).Status, 401);
    clocks.Advance(55);
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-3")).Status, 401);
    QCOMPARE(log, QStringList{line});
    clocks.Advance(5);  // a minute after the first line
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-4")).Status, 401);
    QCOMPARE(log, (QStringList{line, line}));
    // Four failures in a row: the address now waits 8 s, even with the right password ...
    clocks.Advance(6.5);
    const HttpReply held = get(port, true, "/metrics", "GET", BasicAuthorization("anna", "heslo-anny"));
    QCOMPARE(held.Status, 429);
    QCOMPARE(held.Header("Retry-After"), QByteArray("2"));
    clocks.Advance(0.5);
    // ... then it is let in, logs nothing, and its next new login is checked at once.
    clocks.Advance(2);
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "heslo-anny")).Status, 200);
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("anna", "guess-5")).Status, 401);
    clocks.Advance(1.1);
    QCOMPARE(get(port, true, "/metrics", "GET", BasicAuthorization("eva", "guess-6")).Status, 401);
    QCOMPARE(log.size(), 2);
}

void StatusServerTest::aPollingPageIsCheckedOnce()
{
    // With the clock standing still only a few password checks may run; a page that asks
    // again and again with the same login still gets every answer: its login is remembered.
    Clocks clocks;
    Server server({}, true, Users);
    QVERIFY(server.Listening);
    const QByteArray anna = BasicAuthorization("anna", "heslo-anny");
    for (int i = 0; i < 3 * TStatusLogin::MaxChecksPerSecond; ++i)
        QCOMPARE(get(server.S.Port(), true, i % 2 ? "/metrics" : "/status", "GET", anna).Status, 200);
}

void StatusServerTest::aTrickledRequestHeadMeetsItsDeadline()
{
    // A byte every 100 ms keeps the idle timer from firing; the deadline for the whole head
    // (over TLS: for the handshake) does not move with them.
    QFETCH(bool, tls);
    TStatusLimits limits;
    limits.IdleTimeoutMs = 5000;
    limits.RequestHeadTimeoutMs = 800;
    Server server(limits, tls);
    QVERIFY(server.Listening);
    Trickle slow(server.S.Port(), tls, 100);
    QTRY_COMPARE(server.S.OpenConnections(), 1);
    QElapsedTimer t;
    t.start();
    QTRY_VERIFY_WITH_TIMEOUT(closed(slow.Socket), 4000);
    QVERIFY2(t.elapsed() < 3000 && slow.Sent >= 3, qPrintable(QString("%1 ms, %2 bytes").arg(t.elapsed()).arg(slow.Sent)));
    QCOMPARE(server.S.OpenConnections(), 0);
    // A client that comes whole in time is answered, and may wait on its connection past
    // the deadline between requests: the idle timer governs that.
    auto keep = connectTo(server.S.Port(), tls);
    QTRY_VERIFY(ready(*keep, tls));
    QByteArray answers;
    const auto received = [&](const char* text) {
        answers += keep->readAll();
        return answers.contains(text);
    };
    keep->write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY(received("orvex_link_up"));
    QTest::qWait(1200);
    QVERIFY(!closed(*keep));
    keep->write("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QTRY_VERIFY(received("\"PortSettings\""));
}

void StatusServerTest::fewConnectionsPerAddressAndSlowOnesGiveWay()
{
    TStatusLimits limits;
    limits.MaxConnections = 6;
    limits.MaxConnectionsPerAddress = 2;
    limits.RequestHeadTimeoutMs = 20000;
    Server server(limits);
    QVERIFY(server.Listening);
    // Three addresses take every place with connections that never finish a request.
    std::vector<std::unique_ptr<Trickle>> slow;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 2; ++i) {
            slow.push_back(std::make_unique<Trickle>(server.S.Port(), false, 200, QHostAddress(from)));
            QTRY_COMPARE(server.S.OpenConnections(), static_cast<int>(slow.size()));
        }
    // A third from one of them is refused at once; the others keep their places.
    slow.push_back(std::make_unique<Trickle>(server.S.Port(), false, 200, QHostAddress("127.0.0.3")));
    QTRY_VERIFY_WITH_TIMEOUT(closed(slow[6]->Socket), 2000);
    for (size_t i = 0; i < 6; ++i)
        QVERIFY2(!closed(slow[i]->Socket), qPrintable(QString::number(i)));
    QCOMPARE(server.S.OpenConnections(), 6);
    // Another address finds every place taken: it gets one all the same, and its answer.
    HttpOptions o;
    o.From = QHostAddress("127.0.0.1");
    QCOMPARE(HttpRequest(server.S.Port(), "GET", "/metrics", o).Status, 200);
    const auto stillOpen = [&slow] {
        int open = 0;
        for (const auto& t : slow)
            open += !closed(t->Socket);
        return open;
    };
    QTRY_COMPARE(stillOpen(), 5);
    QVERIFY(closed(slow[0]->Socket));  // the oldest head of an address holding the most places
}

void StatusServerTest::hostHeaderGuard_data()
{
    QTest::addColumn<bool>("users");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");
    QTest::newRow("own address") << false << QByteArray("127.0.0.1") << 200;
    QTest::newRow("own address and port") << false << QByteArray("127.0.0.1:9100") << 200;
    QTest::newRow("localhost") << false << QByteArray("localhost:9100") << 200;
    QTest::newRow("LOCALHOST.") << false << QByteArray("LOCALHOST.") << 200;
    QTest::newRow("listed name") << false << QByteArray("Status.Example:80") << 200;
    QTest::newRow("another loopback address") << false << QByteArray("127.0.0.2") << 421;
    QTest::newRow("foreign name") << false << QByteArray("evil.example") << 421;
    QTest::newRow("listed name as a suffix") << false << QByteArray("status.example.evil.example") << 421;
    QTest::newRow("localhost as a prefix") << false << QByteArray("localhost.evil.example") << 421;
    QTest::newRow("IPv6 loopback on an IPv4 socket") << false << QByteArray("[::1]") << 421;
    // With users the login guards every request, whatever its Host.
    QTest::newRow("users, foreign name") << true << QByteArray("evil.example") << 401;
}

void StatusServerTest::hostHeaderGuard()
{
    QFETCH(bool, users);
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    Server server({}, false, users ? Users : QString());
    QVERIFY(server.Listening);
    server.S.SetHostNames({"status.example"});
    HttpOptions o;
    o.HostHeader = host;
    const HttpReply r = HttpRequest(server.S.Port(), "GET", "/status", o);
    QCOMPARE(r.Status, status);
    if (status != 200)
        QVERIFY2(!r.Body.contains("PortSettings"), r.Body.constData());
}

void StatusServerTest::guessesFromOtherAddressesDoNotHoldOffARightLogin()
{
    // Eight addresses guess as fast as they are let; the clock stands still, so the budget of
    // failing addresses is spent at once. An address that has not failed is checked anyway.
    Clocks clocks;
    Server server({}, false, Users);
    QVERIFY(server.Listening);
    HttpOptions o;
    int throttled = 0;
    for (int round = 0; round < 3; ++round)
        for (int a = 2; a <= 9; ++a) {
            o.From = QHostAddress(QString("127.0.0.%1").arg(a));
            o.Headers = {{"Authorization", BasicAuthorization("anna", QByteArray::number(round * 10 + a))}};
            throttled += HttpRequest(server.S.Port(), "GET", "/metrics", o).Status == 429;
        }
    QCOMPARE(throttled, 16);  // each address's first guess was checked, none after it
    o.From = QHostAddress("127.0.0.1");
    o.Headers = {{"Authorization", BasicAuthorization("anna", "heslo-anny")}};
    QCOMPARE(HttpRequest(server.S.Port(), "GET", "/metrics", o).Status, 200);
}

QTEST_GUILESS_MAIN(StatusServerTest)
#include "test_status_server.moc"
