// The console page in a real browser: headless Chromium driven through Selenium
// (tests/browser/console_page.py) against the running agent and the exchange simulator,
// over plain HTTP and over HTTPS behind a login. The script asks for line faults on its
// standard output; this test plays them on the simulator and answers.
#include "Processes.h"
#include "TestCertificate.h"
#include "status/PasswordHash.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

using namespace orvex::test;

class ConsoleBrowserE2E : public QObject {
    Q_OBJECT
private slots:
    void pageInChromium_data();
    void pageInChromium();
};

void ConsoleBrowserE2E::pageInChromium_data()
{
    QTest::addColumn<bool>("behindLogin");
    QTest::newRow("HTTP") << false;
    QTest::newRow("HTTPS with a login") << true;
}

void ConsoleBrowserE2E::pageInChromium()
{
    QFETCH(bool, behindLogin);
    for (const char* needed : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        QVERIFY2(QFileInfo(QString::fromLatin1(needed)).isExecutable(),
                 qPrintable(QStringLiteral("%1 is missing: scripts/deps.sh installs chromium and chromium-driver").arg(needed)));
    QProcess probe;
    probe.start("/usr/bin/python3", {"-c", "import selenium.webdriver"});
    QVERIFY(probe.waitForFinished(30000));
    QVERIFY2(probe.exitCode() == 0, "python3-selenium is missing: scripts/deps.sh installs it");

    AgentOnSimulator s;
    quint16 statusPort = FreePort();
    while (statusPort == s.port)
        statusPort = FreePort();
    // Accounting lines are fetched so that the script can put the exchange's text in the log.
    QStringList keys{"Set/StatusPort=" + QString::number(statusPort), "Set/ReadUct=1", "Timer/URInterval=100",
                     "Timer/URIntervalBezDat=100", "Log/Com_PureIn=0"};
    QTemporaryDir certificates;
    TestCertificate certificate;
    QString error;
    if (behindLogin) {
        QVERIFY2(certificate.Make(certificates.path(), &error), qPrintable(error));
        const QByteArray hash = orvex::HashPassword("heslo operátora", &error);
        QVERIFY2(!hash.isEmpty(), qPrintable(error));
        keys << "Set/StatusCertificate=" + certificate.CertificatePath << "Set/StatusKey=" + certificate.KeyPath
             << "Set/StatusUsers=operator:" + QString::fromLatin1(hash);
    }
    QVERIFY(s.start(keys));
    QVERIFY(s.agent.WaitFor(behindLogin ? "Otevření stavového serveru HTTPS" : "Otevření stavového serveru HTTP ", 5000) >= 0);

    QProcess script;
    script.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList args{QStringLiteral(ORVEX_SOURCE_DIR "/tests/browser/console_page.py"), QString::number(statusPort),
                     QString::number(s.port)};
    const QString shot = qEnvironmentVariable("ORVEX_CONSOLE_SCREENSHOT");
    if (!shot.isEmpty() && !behindLogin)
        args << "--screenshot" << shot;
    if (behindLogin)
        args << "--login" << QStringLiteral("operator:heslo%20oper%C3%A1tora");  // as it stands in a URL
    script.start("/usr/bin/python3", args);
    QVERIFY(script.waitForStarted(10000));
    QStringList out;
    QElapsedTimer t;
    t.start();
    while (script.state() != QProcess::NotRunning && t.elapsed() < 240000) {
        script.waitForReadyRead(50);
        s.agent.Pump(5);  // the agent's and the simulator's output keep flowing
        while (script.canReadLine()) {
            const QString line = QString::fromUtf8(script.readLine()).trimmed();
            out << line;
            if (line.startsWith("SIM ")) {
                const bool ok = s.sim.Command(line.mid(4), 5000);
                script.write(ok ? "OK\n" : "ERR\n");
            } else {
                qInfo("%s", qPrintable(line));
            }
        }
    }
    if (script.state() != QProcess::NotRunning) {
        script.kill();
        script.waitForFinished(5000);
        QFAIL("the browser script did not finish in time");
    }
    const QString errors = QString::fromUtf8(script.readAllStandardError());
    out << QString::fromUtf8(script.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    const QStringList failed = out.filter(QRegularExpression("^FAIL "));
    if (!failed.isEmpty() || script.exitCode() != 0) {
        ShowOutput("agent", s.agent);
        qWarning("browser script, standard error: %s", qPrintable(errors.right(3000)));
    }
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join('\n')));
    QVERIFY2(out.filter(QRegularExpression("^PASS ")).size() >= (behindLogin ? 8 : 20), qPrintable(out.join('\n')));
    QVERIFY2(out.contains("DONE 0 failed"), qPrintable(out.join('\n') + '\n' + errors.right(2000)));
    QCOMPARE(script.exitCode(), 0);
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
    // The page's polls all passed the login: only the first request, without it, was refused.
    s.agent.Pump(100);
    QCOMPARE(s.agent.Count("Neúspěšné přihlášení"), 0);
}

QTEST_GUILESS_MAIN(ConsoleBrowserE2E)
#include "test_console_browser.moc"
