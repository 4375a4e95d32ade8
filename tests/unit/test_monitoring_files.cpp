// The files for those who run Prometheus and Grafana (dist/prometheus, dist/grafana): the
// alert rules pass promtool and fire exactly when their tests say, the dashboard's queries
// are valid PromQL, and every metric they name is one the agent exposes.
#include "status/AgentFigures.h"
#include "status/MetricsText.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace orvex;

namespace {

const QString Rules = QStringLiteral(ORVEX_SOURCE_DIR "/dist/prometheus/orvex-alerts.yml");
const QString Dashboard = QStringLiteral(ORVEX_SOURCE_DIR "/dist/grafana/orvex-agent.json");

// Returns an empty string when the file cannot be opened, so a missing file fails later checks
// instead of stopping the run: for example, the dashboard then yields no queries and the `>= 15`
// checks fail.
QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// ExitCode stays -1 when promtool is missing or does not finish, so every `ExitCode == 0` check
// fails and Output holds the reason that QVERIFY2 prints.
struct Run {
    int ExitCode = -1;
    QString Output;
};

Run promtool(const QStringList& args, const QString& workDir = QString())
{
    Run r;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (tool.isEmpty()) {
        r.Output = QStringLiteral("promtool (Debian package prometheus) is missing: scripts/deps.sh installs it");
        return r;
    }
    QProcess p;
    // Merged channels put promtool's error text into the same output, and the failing check shows
    // that output.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(tool, args);
    // Waits at most 60 s; on a timeout the exit code is left at -1.
    if (!p.waitForFinished(60000)) {
        r.Output = QStringLiteral("promtool did not finish");
        return r;
    }
    r.ExitCode = p.exitCode();
    r.Output = QString::fromUtf8(p.readAll());
    return r;
}

// The dashboard's queries, with Grafana's variables as Prometheus would see them filled in.
QStringList dashboardQueries()
{
    QStringList out;
    // Only the top-level "panels" array and each panel's "targets" are read. A key that is absent
    // gives an empty array and adds nothing.
    const QJsonArray panels = QJsonDocument::fromJson(readText(Dashboard).toUtf8()).object().value("panels").toArray();
    for (const QJsonValue& p : panels)
        for (const QJsonValue& t : p.toObject().value("targets").toArray())
            out << t.toObject().value("expr").toString();
    return out;
}

QString filledIn(QString query)
{
    // Fills in the Grafana variables so promtool can parse the query, e.g.
    // `rate(x{instance=~"$instance"}[$__rate_interval])` becomes `rate(x{instance=~".*"}[5m])`.
    return query.replace(QStringLiteral("$__rate_interval"), QStringLiteral("5m")).replace(QStringLiteral("$instance"), QStringLiteral(".*"));
}

// Every series name the agent's /metrics can carry, the optional spool figures included;
// a histogram's series are its _bucket, _sum and _count.
QSet<QString> exposedNames()
{
    TAgentFigures f;
    // Without SpoolKnown the spool figures would be left out of the text, and the check for
    // orvex_mail_spool_oldest_seconds in everyMetricNamedIsExposed would fail.
    f.SpoolKnown = true;
    QSet<QString> names;
    // MultilineOption lets ^ and $ match at every line of the metrics text, so each `# TYPE name
    // kind` line is one match.
    static const QRegularExpression type(QStringLiteral("^# TYPE (\\S+) (\\S+)$"), QRegularExpression::MultilineOption);
    for (auto m = type.globalMatch(QString::fromUtf8(MetricsText(f))); m.hasNext();) {
        const auto t = m.next();
        names << t.captured(1);
        // A histogram named orvex_round_trip_seconds adds orvex_round_trip_seconds_bucket, _sum
        // and _count, because queries use those series names and not the base name.
        if (t.captured(2) == QLatin1String("histogram"))
            names << t.captured(1) + "_bucket" << t.captured(1) + "_sum" << t.captured(1) + "_count";
    }
    return names;
}

}  // namespace

class MonitoringFilesTest : public QObject {
    Q_OBJECT
private slots:
    void rulesPassPromtool();
    void rulesFireWhenTheyShould();
    void dashboardQueriesAreValidPromQL();
    void everyMetricNamedIsExposed_data();
    void everyMetricNamedIsExposed();
    void dashboardLayout();
};

void MonitoringFilesTest::rulesPassPromtool()
{
    const Run r = promtool({"check", "rules", Rules});
    // The rule count is exact, so adding or removing an alert in the rules file means changing
    // this string.
    QVERIFY2(r.ExitCode == 0 && r.Output.contains("SUCCESS: 3 rules found"), qPrintable(r.Output));
}

void MonitoringFilesTest::rulesFireWhenTheyShould()
{
    // Runs in tests/support, where alert-rules.test.yml is found by its bare name.
    const Run r = promtool({"test", "rules", "alert-rules.test.yml"}, QStringLiteral(ORVEX_SOURCE_DIR "/tests/support"));
    QVERIFY2(r.ExitCode == 0 && r.Output.contains("SUCCESS"), qPrintable(r.Output));
}

void MonitoringFilesTest::dashboardQueriesAreValidPromQL()
{
    // Each query as a recording rule: promtool parses the expression of every rule.
    const QStringList queries = dashboardQueries();
    // A lower bound, so an unreadable or emptied dashboard cannot pass with zero rules checked.
    QVERIFY(queries.size() >= 15);
    QString rules = QStringLiteral("groups:\n  - name: dashboard\n    rules:\n");
    for (int i = 0; i < queries.size(); ++i) {
        QString expr = filledIn(queries[i]);
        // Inside a YAML single-quoted scalar a quote is written as two quotes, so a query such as
        // `a{b='c'}` stays one valid string.
        expr.replace(QLatin1Char('\''), QLatin1String("''"));
        // The index makes each record name unique: dashboard:query0, dashboard:query1, and so on.
        rules += QStringLiteral("      - record: dashboard:query%1\n        expr: '%2'\n").arg(i).arg(expr);
    }
    QTemporaryDir dir;
    QFile f(dir.filePath("dashboard-rules.yml"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(rules.toUtf8());
    f.close();
    const Run r = promtool({"check", "rules", f.fileName()});
    // The count must equal the number of queries, so no query goes unchecked. The generated rules
    // are printed with promtool's output when the check fails.
    QVERIFY2(r.ExitCode == 0 && r.Output.contains(QStringLiteral("SUCCESS: %1 rules found").arg(queries.size())),
             qPrintable(r.Output + "\n" + rules));
}

void MonitoringFilesTest::everyMetricNamedIsExposed_data()
{
    QTest::addColumn<QString>("text");
    // The smallest number of distinct orvex_ names the text must contain, so an empty text cannot
    // pass.
    QTest::addColumn<int>("atLeast");  // names the file uses
    QTest::newRow("alert rules") << readText(Rules) << 3;
    // Joined with newlines so a name at the end of one query cannot run into the next.
    QTest::newRow("dashboard") << dashboardQueries().join('\n') << 15;
}

void MonitoringFilesTest::everyMetricNamedIsExposed()
{
    QFETCH(QString, text);
    QFETCH(int, atLeast);
    const QSet<QString> exposed = exposedNames();
    QVERIFY(exposed.contains("orvex_round_trip_seconds_bucket"));
    QVERIFY(exposed.contains("orvex_mail_spool_oldest_seconds"));
    QSet<QString> used;
    // The \b stops matches inside longer words. The class [a-z_] ends the name at a brace, bracket
    // or space: `orvex_round_trip_seconds_bucket{` gives the name without the brace.
    static const QRegularExpression name(QStringLiteral("\\borvex_[a-z_]+"));
    for (auto m = name.globalMatch(text); m.hasNext();)
        used << m.next().captured(0);
    // On failure the message lists the names that were found.
    QVERIFY2(used.size() >= atLeast, qPrintable(QStringList(used.values()).join(' ')));
    for (const QString& n : used)
        QVERIFY2(exposed.contains(n), qPrintable(n + " is not a metric of the agent"));
}

void MonitoringFilesTest::dashboardLayout()
{
    QJsonParseError error;
    // On a parse error object() is empty, so the error is checked first to report the real cause.
    const QJsonObject d = QJsonDocument::fromJson(readText(Dashboard).toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(d.value("uid").toString(), QString("orvex-agent"));
    QStringList variables;
    for (const QJsonValue& v : d.value("templating").toObject().value("list").toArray())
        variables << v.toObject().value("name").toString();
    // Compares lists, so the order of the variables matters too.
    QCOMPARE(variables, QStringList({"datasource", "instance"}));
    QSet<int> ids;
    QList<QRect> places;
    for (const QJsonValue& v : d.value("panels").toArray()) {
        const QJsonObject p = v.toObject();
        const QString title = p.value("title").toString();
        // toInt() gives 0 for a missing id, so two panels without ids count as a duplicate.
        QVERIFY2(!ids.contains(p.value("id").toInt()), qPrintable(title));
        ids << p.value("id").toInt();
        const QJsonObject g = p.value("gridPos").toObject();
        // The Grafana grid is 24 columns wide. QRect::right() is x+w-1, so x=12, w=12 gives 23 and
        // passes, while w=13 gives 24 and fails.
        const QRect place(g.value("x").toInt(), g.value("y").toInt(), g.value("w").toInt(), g.value("h").toInt());
        QVERIFY2(place.left() >= 0 && place.right() < 24 && place.width() > 0 && place.height() > 0, qPrintable(title));
        for (const QRect& other : places)
            QVERIFY2(!place.intersects(other), qPrintable(title + " overlaps another panel"));
        places << place;
        // Row panels are checked only for their id and place, since they carry no queries.
        if (p.value("type").toString() == "row")
            continue;
        // Every query goes to the data source the importer chooses.
        QCOMPARE(p.value("datasource").toObject().value("uid").toString(), QString("${datasource}"));
        const QJsonArray targets = p.value("targets").toArray();
        QVERIFY2(!targets.isEmpty(), qPrintable(title));
        for (const QJsonValue& t : targets) {
            // Every query has to filter on the instance variable so that the dashboard's choice
            // applies to it.
            QVERIFY2(t.toObject().value("expr").toString().contains("instance=~\"$instance\""), qPrintable(title));
            QCOMPARE(t.toObject().value("datasource").toObject().value("uid").toString(), QString("${datasource}"));
        }
    }
}

QTEST_GUILESS_MAIN(MonitoringFilesTest)
#include "test_monitoring_files.moc"
