// The console of the running agent, read as the page reads it (/console/state after the
// newest entry it has), and the figures beside it: frames the reader drops under the
// simulator's line faults, the mail backlog while the SMTP server is away, and client reads
// while ten pages poll.
#include "HttpClient.h"
#include "MailTestSupport.h"
#include "Processes.h"
#include "TcpClient.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <algorithm>
#include <vector>

using namespace orvex::test;
using namespace mailtest;

namespace {

// Adds a cursor to the started agent and simulator: `newest` starts at 0, so the first poll brings
// every entry the log holds, and each later poll brings only what came after it.
struct Console : AgentWithStatusServer {
    qint64 newest = 0;  // the newest log entry "the page" has
    // One poll as the page makes it; the entries it brings are in "log".
    QJsonObject poll()
    {
        // The cursor moves only on a 200 reply, so after a failed request the next poll asks again
        // from the same entry.
        const HttpReply r = HttpGet(statusPort, "/console/state?after=" + QByteArray::number(newest));
        // A body that is not JSON gives an empty object, so callers see missing fields rather than
        // an error.
        const QJsonObject o = QJsonDocument::fromJson(r.Body).object();
        if (r.Status == 200)
            newest = o.value("log").toObject().value("newest").toInteger();
        return o;
    }
    static QStringList lines(const QJsonObject& state)
    {
        QStringList out;
        for (const QJsonValue& e : state.value("log").toObject().value("entries").toArray())
            out << e.toObject().value("prefix").toString() + ' ' + e.toObject().value("text").toString();
        return out;
    }
    QJsonObject status() { return QJsonDocument::fromJson(HttpGet(statusPort, "/status").Body).object(); }
    // Polls until the condition holds on a state; the last state otherwise.
    QJsonObject pollUntil(const std::function<bool(const QJsonObject&)>& condition, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        // It polls once before testing the condition, so a state that already holds comes back at
        // once. The loop can run past timeoutMs by one Pump and one poll, and callers check the
        // returned state again.
        QJsonObject o = poll();
        while (!condition(o) && t.elapsed() < timeoutMs) {
            agent.Pump(100);
            o = poll();
        }
        return o;
    }
};

// The value of an unlabelled sample in /metrics text, or NaN.
double metric(const QByteArray& text, const QByteArray& name)
{
    // The pattern is anchored per line and the name is escaped, so only a bare sample such as
    // "orvex_mail_spool_waiting 3" matches. A labelled one like name{reason="crc"} fails at the
    // "{".
    const QRegularExpression re("^" + QRegularExpression::escape(QString::fromLatin1(name)) + " (\\S+)$",
                                QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = re.match(QString::fromUtf8(text));
    // NaN never equals anything, so a missing sample fails a QCOMPARE against 0.0 and keeps the
    // wait loop in mailBacklogWhileTheServerIsAway running.
    return m.hasMatch() ? m.captured(1).toDouble() : qQNaN();
}

struct Spread {
    qint64 Median = 0;
    qint64 Max = 0;
};
// The vector is taken by value, so sorting leaves the caller's samples alone. With 30 samples the
// median is v[15], the upper of the two middle ones; an empty vector gives zeros.
Spread spread(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? Spread{} : Spread{v[v.size() / 2], v.back()};
}

}  // namespace

class ConsoleE2E : public QObject {
    Q_OBJECT
private slots:
    void aClientRequestReachesThePageWithinASecond();
    void linkLossAndRestoreReachThePage();
    void framesDroppedByReason_data();
    void framesDroppedByReason();
    void mailBacklogWhileTheServerIsAway();
    void tenPagesDoNotSlowClientReads();
};

void ConsoleE2E::aClientRequestReachesThePageWithinASecond()
{
    Console s;
    QVERIFY(s.start());
    QJsonObject state = s.poll();  // the page opens: everything the log holds
    QVERIFY(Console::lines(state).contains("---- Start Orvex Agent ----"));
    QCOMPARE(state.value("link").toObject().value("text").toString(), QString("Ústředna odpovídá"));
    QCOMPARE(state.value("link").toObject().value("exchangeVersion").toString(), QString("2.05"));
    QCOMPARE(state.value("agentVersion").toString(), QString("1.75"));
    QVERIFY(state.value("clients").toArray().isEmpty());

    TcpClient c;
    QVERIFY(c.Connect(s.port));
    // This read's answer is in hand before the timer starts, so the one-second bound covers only
    // the trip from the agent's log to the page.
    QVERIFY(c.Ask(QByteArray::fromHex("000B03")).startsWith(QByteArray::fromHex("000B03")));
    QElapsedTimer t;
    t.start();
    // The condition looks at the whole fresh batch, because the read line may come in the same
    // poll as other lines or in a later one.
    state = s.pollUntil([](const QJsonObject& o) { return !Console::lines(o).filter("Čtení Skupiny[3]").isEmpty(); }, 1000);
    const QStringList fresh = Console::lines(state);
    QVERIFY2(!fresh.filter(QRegularExpression("^<IP:127\\.0\\.0\\.1:\\d+ Čtení Skupiny\\[3\\]$")).isEmpty(), qPrintable(fresh.join('\n')));
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    // Only what came after the last poll: the start-up lines are not sent again.
    QVERIFY(!fresh.contains("---- Start Orvex Agent ----"));
    const QJsonArray clients = state.value("clients").toArray();
    QCOMPARE(clients.size(), 1);
    // The client's tag is its address and port, and it must prefix the read line both on the page
    // and in the agent's own log.
    const QString tag = clients.at(0).toObject().value("tag").toString();
    QVERIFY2(fresh.contains("<IP:" + tag + " Čtení Skupiny[3]"), qPrintable(tag));
    QCOMPARE(clients.at(0).toObject().value("requests").toInt(), 1);
    QVERIFY(!clients.at(0).toObject().value("since").toString().isEmpty());
    // The page's entries are the agent's own lines.
    s.agent.Pump(200);
    QVERIFY(s.agent.Entries().contains("<IP:" + tag + " Čtení Skupiny[3]"));
}

void ConsoleE2E::linkLossAndRestoreReachThePage()
{
    Console s;
    QVERIFY(s.start({"Set/ReadUct=1", "Timer/URInterval=50", "Timer/URIntervalBezDat=50"}));
    const auto text = [](const QJsonObject& o) { return o.value("link").toObject().value("text").toString(); };
    const auto since = [](const QJsonObject& o) {
        // The page sends the time in Czech day-month form. A value that does not parse gives an
        // invalid QDateTime, which the check below rejects before the ordering comparisons rely on
        // it.
        return QDateTime::fromString(o.value("link").toObject().value("since").toString(), "d. M. yyyy H:mm:ss");
    };
    const QJsonObject first = s.poll();
    QCOMPARE(text(first), QString("Ústředna odpovídá"));
    QVERIFY(since(first).isValid());
    QVERIFY(s.sim.Command("silent on"));
    // Losing the link may take several of the agent's tries, hence the 20 s allowance; the
    // returned state is checked again because pollUntil returns the last state on timeout.
    QJsonObject o = s.pollUntil([&](const QJsonObject& st) { return text(st) == "Ústředna není dostupná"; }, 20000);
    QCOMPARE(text(o), QString("Ústředna není dostupná"));
    QCOMPARE(o.value("link").toObject().value("up").toBool(), false);
    QVERIFY(Console::lines(o).contains("!Err Ústředna není dostupná"));
    const QDateTime lost = since(o);
    QVERIFY(lost >= since(first));
    QVERIFY(s.sim.Command("silent off"));
    o = s.pollUntil([&](const QJsonObject& st) { return text(st) == "Ústředna odpovídá"; }, 20000);
    QCOMPARE(text(o), QString("Ústředna odpovídá"));
    QVERIFY(o.value("link").toObject().value("up").toBool());
    QVERIFY(Console::lines(o).contains("-OK- Obnova komunikace s ústřednou"));
    QVERIFY(since(o) >= lost);
    // forSeconds counts from the restore, which has only just been seen, so a small value shows it
    // was reset and did not carry on from start-up.
    QVERIFY(o.value("link").toObject().value("forSeconds").toInt() < 10);
}

void ConsoleE2E::framesDroppedByReason_data()
{
    // The simulator's fault, and which reasons may count. Four bytes of noise are either
    // nothing or a marker with a length, which the reader refuses as too long or drops when
    // the next frame's marker cuts it short: never a frame that could fail its CRC.
    QTest::addColumn<QString>("fault");
    // Each row marks which drop reasons must be non-zero; a false column requires that reason, or
    // both framing and length, to stay at zero.
    QTest::addColumn<bool>("crc");
    QTest::addColumn<bool>("framingOrLength");
    QTest::newRow("badcrc") << "badcrc 100" << true << false;
    QTest::newRow("noise") << "noise 4" << false << true;
}

void ConsoleE2E::framesDroppedByReason()
{
    QFETCH(QString, fault);
    QFETCH(bool, crc);
    QFETCH(bool, framingOrLength);
    Console s;
    // The fixed --seed 7 makes the injected faults fall the same way on every run.
    QVERIFY(s.start({}, {"--seed", "7"}));
    const QJsonObject before = s.status();
    const QJsonObject zero = before.value("framesDropped").toObject();
    // All three drop counters start at zero, so anything counted later comes from the fault set
    // here.
    QCOMPARE(zero.value("crc").toInt() + zero.value("framing").toInt() + zero.value("length").toInt(), 0);
    QVERIFY(s.sim.Command(fault));
    // Simulator lines before this index are skipped by the later Count calls, so only answers sent
    // after the fault was set are counted.
    const int from = s.sim.Lines().size();
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    constexpr int reads = 8;
    for (int i = 0; i < reads; ++i) {
        c.Send(QByteArray::fromHex("000B") + char(0x20 + i));  // never cached: each goes to the exchange
        c.Receive(700);  // a broken answer never comes; the agent gives up after MaxTick
    }
    // Clearing the fault and pumping lets late bytes settle before the counters are read.
    QVERIFY(s.sim.Command("clear"));
    s.agent.Pump(300);
    const QJsonObject after = s.status();
    const QJsonObject dropped = after.value("framesDropped").toObject();
    const int broken = s.sim.Count("BADCRC ", from);
    qInfo("%s: %d answers sent broken; dropped crc %d, framing %d, length %d", qPrintable(fault), broken,
          dropped.value("crc").toInt(), dropped.value("framing").toInt(), dropped.value("length").toInt());
    if (crc) {
        // Every one of the 8 reads leads to at least one broken answer, including any retries the
        // agent makes.
        QVERIFY(broken >= reads);
        QCOMPARE(dropped.value("crc").toInt(), broken);  // each broken answer once
    } else {
        QCOMPARE(dropped.value("crc").toInt(), 0);
    }
    const int framingOrLengthDrops = dropped.value("framing").toInt() + dropped.value("length").toInt();
    if (framingOrLength) {
        QVERIFY(framingOrLengthDrops > 0);
        QVERIFY(framingOrLengthDrops <= s.sim.Count("TX ", from));  // at most one per answer sent
        // The noise cost no answer: each one still arrived and was matched.
        QCOMPARE(after.value("timeouts").toObject().value("client").toInt(), 0);
        // All 8 reads went to the exchange, because each asks for a different record (0x20 to
        // 0x27).
        QCOMPARE(after.value("clientRequests").toObject().value("exchange").toInt(), reads);
    } else {
        QCOMPARE(framingOrLengthDrops, 0);
    }
    QCOMPARE(after.value("answersUnmatched").toInt(), before.value("answersUnmatched").toInt());

    // The same figures in /metrics, which Prometheus' own checker still accepts.
    const QByteArray text = HttpGet(s.statusPort, "/metrics").Body;
    // The trailing newline pins the whole value, so a count of 1 cannot match a line reading 10.
    QVERIFY(text.contains("orvex_frames_dropped_total{reason=\"crc\"} " + QByteArray::number(dropped.value("crc").toInt()) + "\n"));
    QVERIFY(text.contains("# TYPE orvex_round_trip_seconds histogram\n"));
    const QString promtool = QStandardPaths::findExecutable("promtool");
    QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is missing: scripts/deps.sh installs it");
    QProcess check;
    // `check metrics` reads the exposition from stdin. The test passes only when the exit code is
    // 0 and nothing is printed, so lint warnings fail it too.
    check.start(promtool, {"check", "metrics"});
    QVERIFY(check.waitForStarted());
    check.write(text);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    const QString out = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    QVERIFY2(check.exitCode() == 0 && out.trimmed().isEmpty(), qPrintable(out));
}

void ConsoleE2E::mailBacklogWhileTheServerIsAway()
{
    QTemporaryDir tmp;
    AgentqxConfig lib;
    lib.SmtpHost = "127.0.0.1";
    // Nothing listens on this port, so every mail stays in the spool until the SMTP server starts
    // on the same port further down.
    lib.SmtpPort = FreePort();  // nothing listens there yet
    lib.Spool = tmp.filePath("spool");
    lib.Retry = "0.2";
    lib.RetryMax = "0.5";
    QVERIFY(WriteConfig(tmp.filePath("agentqx.ini"), lib));
    Console s;
    QVERIFY(s.start({"M602/CestaKeKonfiguraciMail602=" + tmp.filePath("agentqx.ini"), "M602/CestaKPracovnimuAdresari=" + tmp.path(),
                     "Timer/TrapInterval=100"}));
    QVERIFY(s.agent.WaitFor("-OK- Inicializace Mail602", 100) >= 0);
    QByteArray m = HttpGet(s.statusPort, "/metrics").Body;
    QCOMPARE(metric(m, "orvex_mail_spool_waiting"), 0.0);
    QCOMPARE(metric(m, "orvex_mail_spool_oldest_seconds"), 0.0);

    for (int i = 1; i <= 3; ++i) {
        QVERIFY(s.sim.Command(QStringLiteral("trap %1 I someone%1@orvex.test\\nUpozornění %1\\nText").arg(i)));
        QVERIFY(s.agent.WaitFor(QStringLiteral(">602 Mail: Upozornění %1 to someone%1@orvex.test").arg(i), 8000) >= 0);
    }
    m = HttpGet(s.statusPort, "/metrics").Body;
    QCOMPARE(metric(m, "orvex_mail_spool_waiting"), 3.0);
    QCOMPARE(metric(m, "orvex_mail_spool_failed"), 0.0);
    QCOMPARE(SpoolFiles(lib.Spool).size(), 3);
    const double firstAge = metric(m, "orvex_mail_spool_oldest_seconds");
    s.agent.Pump(1500);
    m = HttpGet(s.statusPort, "/metrics").Body;
    const double laterAge = metric(m, "orvex_mail_spool_oldest_seconds");
    // The oldest mail must age at least 1.2 s over a 1.5 s pump; the 0.3 s of slack covers when
    // each scrape was taken.
    QVERIFY2(laterAge >= firstAge + 1.2, qPrintable(QStringLiteral("%1 then %2").arg(firstAge).arg(laterAge)));
    const QJsonObject spool = s.poll().value("mail").toObject().value("spool").toObject();
    QCOMPARE(spool.value("waiting").toInt(), 3);

    SmtpServer smtp;
    QVERIFY(QDir().mkpath(tmp.filePath("received")));
    QVERIFY2(smtp.Start(tmp.filePath("received"), lib.SmtpPort), qPrintable(smtp.Proc.StdErr()));
    QElapsedTimer t;
    t.start();
    // Waiting is capped at 15 s; a missing sample (NaN) also keeps the loop going until the cap.
    while (metric(HttpGet(s.statusPort, "/metrics").Body, "orvex_mail_spool_waiting") != 0.0 && t.elapsed() < 15000)
        s.agent.Pump(100);
    m = HttpGet(s.statusPort, "/metrics").Body;
    QCOMPARE(metric(m, "orvex_mail_spool_waiting"), 0.0);
    QCOMPARE(metric(m, "orvex_mail_spool_oldest_seconds"), 0.0);
    // Exactly three messages and an empty spool show that each spooled mail was sent once and then
    // removed.
    QCOMPARE(smtp.Messages().size(), 3);
    QVERIFY(SpoolFiles(lib.Spool).isEmpty());
}

void ConsoleE2E::tenPagesDoNotSlowClientReads()
{
    Console s;
    QVERIFY(s.start());
    const QByteArray cached = QByteArray::fromHex("000B03");
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    QByteArray answer;
    // This first read fills the cache, so the later reads of the same group are answered from the
    // cache. qInfo below labels TimedRead's values as microseconds.
    c.TimedRead(cached, &answer);  // into the cache
    QVERIFY(answer.startsWith(cached));
    // Each phase reads 30 records from its own range (0x10–0x2D, 0x40–0x5D, 0x70–0x8D), so no
    // uncached read can be answered from an earlier phase's cache.
    const auto uncached = [](int record) { return QByteArray::fromHex("000C") + char(record); };
    const auto measure = [&](int firstRecord, std::vector<qint64>* fromCache, std::vector<qint64>* overLine) {
        // Cached and exchange reads alternate, so both kinds are measured under the same load; the
        // first wrong answer stops the phase with false.
        for (int i = 0; i < 30; ++i) {
            fromCache->push_back(c.TimedRead(cached, &answer));
            if (!answer.startsWith(cached))
                return false;
            overLine->push_back(c.TimedRead(uncached(firstRecord + i), &answer));
            if (!answer.startsWith(uncached(firstRecord + i)))
                return false;
        }
        return true;
    };
    std::vector<qint64> quietCache, quietLine, pagesCache, pagesLine, busyCache, busyLine;
    QVERIFY(measure(0x10, &quietCache, &quietLine));

    // Ten pages at the console's pace, then ten that ask back to back (every 20 ms).
    const auto pollers = [&](double interval, std::vector<qint64>* fromCache, std::vector<qint64>* overLine, int firstRecord) {
        QProcess p;
        p.start("/usr/bin/python3", {QStringLiteral(ORVEX_SOURCE_DIR "/tests/support/console_pollers.py"),
                                     QString::number(s.statusPort), "10", QString::number(interval)});
        // The script must print "started" before measuring starts; any failure returns an empty
        // object, and the request-count check then fails and prints it.
        if (!p.waitForReadyRead(15000) || !p.readLine().startsWith("started"))
            return QJsonObject();
        QTest::qWait(1200);  // every page has asked a few times
        const bool ok = measure(firstRecord, fromCache, overLine);
        // Closing the script's stdin is how the test ends the run; its summary is then read as one
        // JSON object from stdout.
        p.closeWriteChannel();
        if (!p.waitForFinished(20000) || !ok)
            return QJsonObject();
        return QJsonDocument::fromJson(p.readAllStandardOutput().trimmed()).object();
    };
    const QJsonObject paced = pollers(0.5, &pagesCache, &pagesLine, 0x40);
    // At 0.5 s per poll, the 1.2 s wait plus the 30 read pairs give each of the ten pages at least
    // three polls, hence 30. The same reasoning at 20 ms gives the 200 below.
    QVERIFY2(paced.value("requests").toInt() >= 10 * 3, qPrintable(QJsonDocument(paced).toJson()));
    QCOMPARE(paced.value("errors").toInt(), 0);
    const QJsonObject eager = pollers(0.02, &busyCache, &busyLine, 0x70);
    QVERIFY2(eager.value("requests").toInt() >= 10 * 20, qPrintable(QJsonDocument(eager).toJson()));
    QCOMPARE(eager.value("errors").toInt(), 0);

    const Spread qc = spread(quietCache), ql = spread(quietLine), pc = spread(pagesCache), pl = spread(pagesLine),
                 bc = spread(busyCache), bl = spread(busyLine);
    // The divisor is raised to at least 1, so a zero median cannot divide by zero.
    const auto ratio = [](qint64 a, qint64 b) { return double(a) / double(std::max<qint64>(b, 1)); };
    qInfo("cached read, us (median/max): no page %lld/%lld; ten pages every 0.5 s %lld/%lld (median x%.2f); "
          "ten pollers every 20 ms %lld/%lld (median x%.2f)",
          qc.Median, qc.Max, pc.Median, pc.Max, ratio(pc.Median, qc.Median), bc.Median, bc.Max, ratio(bc.Median, qc.Median));
    qInfo("read over the exchange link, us (median/max): no page %lld/%lld; ten pages %lld/%lld (median x%.2f); "
          "ten pollers every 20 ms %lld/%lld (median x%.2f)",
          ql.Median, ql.Max, pl.Median, pl.Max, ratio(pl.Median, ql.Median), bl.Median, bl.Max, ratio(bl.Median, ql.Median));
    qInfo("state requests answered: %d at the page's pace (slowest %.1f ms), %d back to back (slowest %.1f ms)",
          paced.value("requests").toInt(), paced.value("slowest_ms").toDouble(), eager.value("requests").toInt(),
          eager.value("slowest_ms").toDouble());
    // Loopback and a pseudo-terminal answer in a few ms; the bounds leave room for a loaded
    // machine and would catch a server that held the loop for whole polls.
    QVERIFY2(pc.Median <= qc.Median + 20000 && pl.Median <= ql.Median + 20000,
             qPrintable(QStringLiteral("%1/%2 against %3/%4").arg(pc.Median).arg(pl.Median).arg(qc.Median).arg(ql.Median)));
    // These are absolute ceilings for the loaded phases only: 100000 us (0.1 s) for a median and
    // 500000 us (0.5 s) for any single read.
    for (const Spread& v : {pc, pl, bc, bl}) {
        QVERIFY2(v.Median < 100000, qPrintable(QString::number(v.Median)));
        QVERIFY2(v.Max < 500000, qPrintable(QString::number(v.Max)));
    }
    // The agent must still be running after the pollers, so the polling load did not bring it
    // down.
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(ConsoleE2E)
#include "test_console.moc"
