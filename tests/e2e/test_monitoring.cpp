// The status server of the running agent, read as monitoring reads it: /metrics through
// Prometheus' own text parser (and promtool), /status as JSON, while the exchange falls
// silent and comes back, clients are served from the cache, and HTTP peers misbehave.
#include "HttpClient.h"
#include "Processes.h"
#include "TcpClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <memory>
#include <vector>

using namespace orvex::test;

namespace {

// Fetches /metrics and parses it with prometheus_client: one JSON object per family with
// its type and samples, or {"error": ...}.
const char* ParseScript = R"PY(
import json, sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
try:
    text = urllib.request.urlopen(sys.argv[1], timeout=10).read().decode('utf-8')
    out = []
    for f in text_string_to_metric_families(text):
        out.append({'name': f.name, 'type': f.type, 'help': f.documentation,
                    'samples': [{'name': s.name, 'labels': s.labels, 'value': s.value} for s in f.samples]})
    print(json.dumps(out))
except Exception as e:
    print(json.dumps({'error': repr(e)}))
)PY";

// One scrape's result: Families holds the parser's JSON array, or Error is set when the script
// failed or timed out. Callers check Error before trusting Value or Family.
struct Metrics {
    QJsonArray Families;
    QString Error;
    // The value of a sample, or NaN when there is no such sample.
    double Value(const QString& name, const QString& label = QString(), const QString& labelValue = QString()) const
    {
        // This is a linear scan, and the first matching sample wins. With no label given, that is
        // the first sample of the name under any label set, so labelled counters need the label to
        // pick one kind.
        for (const QJsonValue& f : Families)
            for (const QJsonValue& s : f.toObject().value("samples").toArray()) {
                const QJsonObject o = s.toObject();
                if (o.value("name").toString() != name)
                    continue;
                // An empty label means no filter. A sample lacking the label reads as an empty
                // string, so it matches only an empty labelValue.
                if (!label.isEmpty() && o.value("labels").toObject().value(label).toString() != labelValue)
                    continue;
                return o.value("value").toDouble();
            }
        // NaN is unequal to everything, itself included. A missing sample therefore fails any
        // QCOMPARE against a number, makes every >= or > check false, and never ends waitFor
        // early.
        return qQNaN();
    }
    // Matches the family name as the parser reports it, which for counters lacks _total. With no
    // match it returns an empty object, whose fields read as empty strings.
    QJsonObject Family(const QString& name) const
    {
        for (const QJsonValue& f : Families)
            if (f.toObject().value("name").toString() == name)
                return f.toObject();
        return {};
    }
};

// Blocks for up to 20 seconds while python3 fetches and parses /metrics. The URL reaches the
// script as sys.argv[1].
Metrics scrape(quint16 statusPort)
{
    QProcess p;
    p.start("/usr/bin/python3", {"-c", ParseScript, QStringLiteral("http://127.0.0.1:%1/metrics").arg(statusPort)});
    Metrics m;
    if (!p.waitForFinished(20000)) {
        m.Error = "parser did not finish";
        return m;
    }
    // On success the script prints an array, and on a caught exception an object with "error". The
    // import sits outside the try, so a failed import leaves stdout empty and the traceback on
    // stderr. An empty stdout gives a null document, which is not an object.
    const QJsonDocument doc = QJsonDocument::fromJson(p.readAllStandardOutput());
    if (doc.isObject())
        m.Error = doc.object().value("error").toString();
    else
        m.Families = doc.array();
    // This catches empty or unparsable stdout, taking stderr as the cause. An /metrics body with
    // no families also ends here, and Error stays empty if stderr was empty too.
    if (m.Families.isEmpty() && m.Error.isEmpty())
        m.Error = QString::fromUtf8(p.readAllStandardError());
    return m;
}

struct Setup : AgentWithStatusServer {
    // Waits until the figure reaches the value; the last value read otherwise.
    double waitFor(const QString& name, double value, int timeoutMs, const QString& label = {}, const QString& lv = {})
    {
        QElapsedTimer t;
        t.start();
        double v = qQNaN();
        // Each round runs one full scrape, a new python3 process, and then pumps the agent for 100
        // ms. Exact equality works because the figures waited for are whole counts or 0/1 gauges.
        // The last value read is returned, so a failed QCOMPARE shows what was seen.
        while (t.elapsed() < timeoutMs) {
            v = scrape(statusPort).Value(name, label, lv);
            if (v == value)
                return v;
            agent.Pump(100);
        }
        return v;
    }
};

// Milliseconds a client waits for the answer to a read.
qint64 timedReadMs(TcpClient& c, const QByteArray& request, QByteArray* answer)
{
    // Integer division truncates: 2999 becomes 2.
    return c.TimedRead(request, answer) / 1000;
}

}  // namespace

// Each private slot is one QtTest case, run in declaration order. startupLines_data supplies the
// rows that startupLines runs once each.
class MonitoringE2E : public QObject {
    Q_OBJECT
private slots:
    void metricsPassPrometheusParserAndPromtool();
    void linkFigureFollowsTheExchange();
    void cacheHitsAreCounted();
    void statusShowsPortVersionsAndTheNewestLog();
    void startupLines_data();
    void startupLines();
    void slowHttpPeersDoNotDelayClients();
};

void MonitoringE2E::metricsPassPrometheusParserAndPromtool()
{
    Setup s;
    QVERIFY(s.start());
    const Metrics m = scrape(s.statusPort);
    QVERIFY2(m.Error.isEmpty(), qPrintable(m.Error));
    // Counter families lose _total in the parser; their samples keep it.
    QCOMPARE(m.Family("orvex_answers").value("type").toString(), QString("counter"));
    QCOMPARE(m.Family("orvex_link_up").value("type").toString(), QString("gauge"));
    // A non-empty help shows that the HELP line reached the parser for this family.
    QVERIFY(!m.Family("orvex_link_up").value("help").toString().isEmpty());
    for (const QJsonValue& f : m.Families)
        QVERIFY2(f.toObject().value("name").toString().startsWith("orvex_"), qPrintable(f.toObject().value("name").toString()));
    QCOMPARE(m.Value("orvex_link_up"), 1.0);
    QCOMPARE(m.Value("orvex_answers_total", "kind", "V"), 1.0);  // the start-up line numbers
    QCOMPARE(m.Value("orvex_requests_sent_total", "kind", "C"), 1.0);
    QCOMPARE(m.Value("orvex_client_port_listening"), 1.0);
    const double started = m.Value("orvex_process_start_time_seconds");
    // Both values are seconds since the epoch. The 120-second margin covers start-up and scraping
    // time.
    QVERIFY(qAbs(started - QDateTime::currentSecsSinceEpoch()) < 120);

    const QString promtool = QStandardPaths::findExecutable("promtool");
    QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is missing: scripts/deps.sh installs it");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    QVERIFY(check.waitForStarted());
    // The raw text is fetched again, because the parse script returns only JSON. promtool reads
    // stdin, and closeWriteChannel gives it end of input.
    check.write(HttpGet(s.statusPort, "/metrics").Body);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    const QString out = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    // The case requires both exit code 0 and no output, so any lint finding fails it, not only
    // errors.
    QVERIFY2(check.exitCode() == 0 && out.trimmed().isEmpty(), qPrintable(out));
    // The shutdown sequence runs with the status server open.
    QVERIFY(s.agent.Terminate());
    QCOMPARE(s.agent.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(s.agent.Process().exitCode(), 0);
}

void MonitoringE2E::linkFigureFollowsTheExchange()
{
    Setup s;
    // The accounting poll keeps requests going out while the exchange is silent.
    QVERIFY(s.start({"Set/ReadUct=1", "Timer/URInterval=50", "Timer/URIntervalBezDat=50"}));
    QCOMPARE(s.waitFor("orvex_link_up", 1, 5000), 1.0);
    const Metrics before = scrape(s.statusPort);
    QVERIFY(s.sim.Command("silent on"));
    QCOMPARE(s.waitFor("orvex_link_up", 0, 20000), 0.0);
    const Metrics lost = scrape(s.statusPort);
    QVERIFY(lost.Value("orvex_exchange_unavailable_total") >= 1);
    QVERIFY(lost.Value("orvex_answer_timeouts_total", "request", "own") >= 3);  // MaxError
    QVERIFY(s.sim.Command("silent off"));
    QCOMPARE(s.waitFor("orvex_link_up", 1, 20000), 1.0);
    const Metrics back = scrape(s.statusPort);
    // Exactly one restore must fall between the baseline and the recovery.
    QCOMPARE(back.Value("orvex_exchange_restored_total"), before.Value("orvex_exchange_restored_total") + 1);
    // Counters only grow.
    for (const char* name : {"orvex_answers_total", "orvex_requests_sent_total"})
        for (const char* kind : {"C", "I", "V", "U"})
            QVERIFY2(back.Value(name, "kind", kind) >= before.Value(name, "kind", kind), name);
    // The loop above also requires each of the four kinds in both scrapes, because a NaN makes >=
    // false. The U kind must strictly grow across the outage, not merely hold.
    QVERIFY(back.Value("orvex_requests_sent_total", "kind", "U") > before.Value("orvex_requests_sent_total", "kind", "U"));
}

void MonitoringE2E::cacheHitsAreCounted()
{
    Setup s;
    QVERIFY(s.start());
    const QByteArray read = QByteArray::fromHex("000B03");
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    // Zero, not NaN, is expected here, so the cache series must be exported before any client
    // request.
    const Metrics m0 = scrape(s.statusPort);
    QCOMPARE(m0.Value("orvex_client_requests_total", "answered_by", "cache"), 0.0);
    QVERIFY(c.Ask(read).startsWith(read));  // from the exchange
    // This waits until the first answer is counted as the exchange's, so the next two identical
    // reads find it cached.
    QCOMPARE(s.waitFor("orvex_client_requests_total", 1, 3000, "answered_by", "exchange"), 1.0);
    QVERIFY(c.Ask(read).startsWith(read));  // from the cache
    QVERIFY(c.Ask(read).startsWith(read));
    const Metrics m = scrape(s.statusPort);
    QCOMPARE(m.Value("orvex_client_requests_total", "answered_by", "cache"), 2.0);
    QCOMPARE(m.Value("orvex_client_requests_total", "answered_by", "exchange"), 1.0);
    // The three reads total three: one from the exchange plus two from the cache. Only one request
    // of kind T went out, so the cached answers caused no exchange traffic.
    QCOMPARE(m.Value("orvex_client_requests_read_total"), 3.0);
    QCOMPARE(m.Value("orvex_requests_sent_total", "kind", "T"), 1.0);
    QCOMPARE(m.Value("orvex_clients_connected"), 1.0);
    QCOMPARE(m.Value("orvex_clients_accepted_total"), 1.0);
}

void MonitoringE2E::statusShowsPortVersionsAndTheNewestLog()
{
    Setup s;
    QVERIFY(s.sim.Start({"--info", "3,10"}));
    // Simulator and agent start separately, with their own options rather than through start.
    // StatusPort is passed as one more ini key.
    QVERIFY(s.agent.Start(TestIni(s.sim.Device(), s.port, {"Set/StatusPort=" + QString::number(s.statusPort)})));
    QVERIFY(s.agent.WaitFor("Načtena čísla linek", 10000) >= 0);
    // More than twenty entries, so that only the newest show.
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    // Each ask differs only in its last byte, i from 0 to 11.
    for (int i = 0; i < 12; ++i)
        QVERIFY(!c.Ask(QByteArray::fromHex("000C") + char(i)).isEmpty());
    s.agent.Pump(300);
    const HttpReply r = HttpGet(s.statusPort, "/status");
    QCOMPARE(r.Status, 200);
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(r.Body, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(o.value("PortSettings").toString(), s.sim.Device() + ":19200,N,8,1");
    QCOMPARE(o.value("agentVersion").toString(), QString("1.75"));
    QCOMPARE(o.value("exchangeVersion").toString(), QString("3.0A"));
    QCOMPARE(o.value("linkUp").toBool(), true);
    QCOMPARE(o.value("clients").toObject().value("connected").toInt(), 1);
    const QJsonArray log = o.value("log").toArray();
    // Only the newest twenty entries show.
    QCOMPARE(log.size(), 20);
    // The same lines, in the same order, as the agent's own log shows them.
    s.agent.Pump(200);
    const QStringList lines = s.agent.Lines();
    // indexOf finds the first occurrence. first > 0 requires older agent lines before the status
    // log's first entry, so the status log really was cut.
    const int first = static_cast<int>(lines.indexOf(log.at(0).toString()));
    QVERIFY2(first > 0, qPrintable(log.at(0).toString()));
    for (int i = 0; i < log.size(); ++i)
        QCOMPARE(log.at(i).toString(), lines.value(first + i));
    // At least twenty lines from first on. The agent may have logged more after the status reply.
    QVERIFY(lines.size() - first >= 20);
}

// The keys and lines use placeholders filled at run time, because ports are picked per run: %1 is
// the status port in decimal, %2 the same port in hex, and %3 the agent's TCP port. A status port
// of 40000 gives "Set/StatusPort=0x9c40".
void MonitoringE2E::startupLines_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("line");      // the status server's start-up line; empty: none
    QTest::addColumn<bool>("listening");
    QTest::newRow("missing: off") << QStringList{} << QString() << false;
    QTest::newRow("0: off") << QStringList{"Set/StatusPort=0"} << QString() << false;
    QTest::newRow("default address") << QStringList{"Set/StatusPort=%1"} << "-OK- Otevření stavového serveru HTTP 127.0.0.1:%1"
                                     << true;
    QTest::newRow("hexadecimal port") << QStringList{"Set/StatusPort=0x%2"}
                                      << "-OK- Otevření stavového serveru HTTP 127.0.0.1:%1" << true;
    QTest::newRow("not a port") << QStringList{"Set/StatusPort=nine"} << "!Err Neplatná hodnota [Set] StatusPort: nine"
                                << false;
    QTest::newRow("port too large") << QStringList{"Set/StatusPort=70000"}
                                    << "!Err Neplatná hodnota [Set] StatusPort: 70000" << false;
    QTest::newRow("not an address") << QStringList{"Set/StatusPort=%1", "Set/StatusAddress=localhost"}
                                    << "!Err Neplatná adresa [Set] StatusAddress: localhost" << false;
    // Here the status port collides with the TCP server's port. The open error ends in a system
    // message, so only the prefix is given.
    QTest::newRow("port of the TCP server") << QStringList{"Set/StatusPort=%3"}
                                            << "!Err Chyba otevření stavového serveru HTTP 127.0.0.1:%3: " << false;
}

void MonitoringE2E::startupLines()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, line);
    QFETCH(bool, listening);
    AgentOnSimulator s;
    // Nothing is told to listen on this port except in the rows whose keys use %1 or %2.
    const quint16 statusPort = FreePort();
    const auto fill = [&](QString t) {
        return t.replace("%1", QString::number(statusPort))
            .replace("%2", QString::number(statusPort, 16))
            .replace("%3", QString::number(s.port));
    };
    for (QString& k : keys)
        k = fill(k);
    QVERIFY(s.start(keys));
    s.agent.Pump(300);
    const QStringList log = s.agent.Entries();
    // This keeps the status server's lines and [Set] Status configuration errors, and ignores
    // every other entry.
    const QStringList ours = log.filter(QRegularExpression("stavového serveru HTTP|\\[Set\\] Status"));
    if (line.isEmpty()) {
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join('\n')));
    } else {
        // startsWith is used because the open-error line carries a trailing system message. The
        // full log is printed on failure.
        QVERIFY2(!ours.isEmpty() && ours.first().startsWith(fill(line)), qPrintable(log.join('\n')));
        // For rejected values, a separate entry must also equal the bare open-error text exactly,
        // since QStringList::contains compares whole entries.
        if (!listening && !line.contains("Chyba otevření"))
            QVERIFY(log.contains("!Err Chyba otevření stavového serveru HTTP"));
    }
    // Only the colliding row gets here. The agent's client port must still serve a read although
    // the status server failed on it.
    if (keys.contains("Set/StatusPort=" + QString::number(s.port))) {
        TcpClient c;  // the TCP server keeps its port
        QVERIFY(c.Connect(s.port));
        QVERIFY(c.Ask(QByteArray::fromHex("000B03")).startsWith(QByteArray::fromHex("000B03")));
    }
    // Status 0 is expected when no status server answers.
    QCOMPARE(HttpGet(statusPort, "/metrics").Status, listening ? 200 : 0);
    // The agent keeps running in every row, invalid configuration included.
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

void MonitoringE2E::slowHttpPeersDoNotDelayClients()
{
    Setup s;
    QVERIFY(s.start());
    const QByteArray read = QByteArray::fromHex("000B03");
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    QByteArray answer;
    // This warms the cache, so later reads of the same request come from it.
    timedReadMs(c, read, &answer);  // into the cache
    QVERIFY(answer.startsWith(read));
    // Cached reads, and reads of records never read before, which go over the exchange link.
    const auto uncached = [](int record) { return QByteArray::fromHex("000B") + char(record); };
    std::vector<qint64> quiet, quietLink;
    for (int i = 0; i < 20; ++i) {
        quiet.push_back(timedReadMs(c, read, &answer));
        QVERIFY(answer.startsWith(read));
        quietLink.push_back(timedReadMs(c, uncached(0x10 + i), &answer));
        QVERIFY(answer.startsWith(uncached(0x10 + i)));
    }

    // Peers that connect and never send, and one that asks again and again and never reads.
    // The silent ones come from two other addresses: one address gets only a few places.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(silent.back()->bind(QHostAddress(i % 2 ? "127.0.0.2" : "127.0.0.3"), 0));
        silent.back()->connectToHost(QHostAddress::LocalHost, s.statusPort);
        QVERIFY(silent.back()->waitForConnected(2000));
    }
    QTcpSocket greedy;
    // A one-byte read buffer makes QTcpSocket stop taking data from the kernel once full. The
    // agent's writes to this peer then back up.
    greedy.setReadBufferSize(1);
    greedy.connectToHost(QHostAddress::LocalHost, s.statusPort);
    QVERIFY(greedy.waitForConnected(2000));
    QByteArray requests;
    // The 400 pipelined requests go out in one write each round, while the socket is still
    // connected, so up to 8000 requests are sent.
    for (int i = 0; i < 400; ++i)
        requests += "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    std::vector<qint64> busy, busyLink;
    for (int i = 0; i < 20; ++i) {
        if (greedy.state() == QAbstractSocket::ConnectedState) {
            greedy.write(requests);
            greedy.waitForBytesWritten(50);
        }
        // Both timed reads run while the silent and greedy peers hold connections to the status
        // server.
        busy.push_back(timedReadMs(c, read, &answer));
        QVERIFY(answer.startsWith(read));
        busyLink.push_back(timedReadMs(c, uncached(0x40 + i), &answer));
        QVERIFY(answer.startsWith(uncached(0x40 + i)));
    }
    // The agent let go of the peer that did not read; the monitoring is still served.
    // Only what fitted into the buffers before that reached it, not an answer to every request.
    greedy.setReadBufferSize(0);
    qint64 drained = 0;
    QElapsedTimer drain;
    drain.start();
    while (greedy.state() == QAbstractSocket::ConnectedState && drain.elapsed() < 10000) {
        greedy.waitForReadyRead(50);
        drained += greedy.readAll().size();
    }
    // The agent must have closed the greedy connection within the ten-second drain.
    QCOMPARE(greedy.state(), QAbstractSocket::UnconnectedState);
    const qint64 oneAnswer = HttpGet(s.statusPort, "/status").Body.size();
    // One /status body is the unit, headers excluded. Even a single round's 400 answers must not
    // have arrived.
    QVERIFY2(drained < 400 * oneAnswer, qPrintable(QStringLiteral("%1 bytes of answers").arg(drained)));
    QCOMPARE(HttpGet(s.statusPort, "/metrics").Status, 200);

    // After sorting, index size/2 is the median: element 10 of 20, the upper middle. back() is the
    // maximum.
    for (auto* v : {&quiet, &busy, &quietLink, &busyLink})
        std::sort(v->begin(), v->end());
    qInfo("cached read, ms: quiet median %lld max %lld; with silent and greedy HTTP peers median %lld max %lld",
          quiet[quiet.size() / 2], quiet.back(), busy[busy.size() / 2], busy.back());
    qInfo("read over the exchange link, ms: quiet median %lld max %lld; with the HTTP peers median %lld max %lld",
          quietLink[quietLink.size() / 2], quietLink.back(), busyLink[busyLink.size() / 2], busyLink.back());
    // A few ms on loopback and the pseudo-terminal; the bounds leave room for a loaded
    // machine, far below what a server that waited for its HTTP peers would take.
    for (const auto* v : {&busy, &busyLink}) {
        // Only the busy runs are bounded: a median under 100 ms and a maximum under 500 ms. The
        // quiet runs are only logged for comparison.
        QVERIFY2((*v)[v->size() / 2] < 100, qPrintable(QString::number((*v)[v->size() / 2])));
        QVERIFY2(v->back() < 500, qPrintable(QString::number(v->back())));
    }
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

// This runs the test object under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(MonitoringE2E)
#include "test_monitoring.moc"
