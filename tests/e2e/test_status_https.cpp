// The status server of the running agent behind HTTPS and a login, as an operator sets it
// up: a certificate made with openssl, a user hashed by `orvex-agent --hash-password`, and
// curl and promtool as monitoring uses them; start-up lines for keys that cannot be used.
#include "Processes.h"
#include "TestCertificate.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>

using namespace orvex::test;

namespace {

struct Curl {
    int Exit = -1;
    int Status = 0;  // 0: no HTTP answer
    QByteArray Body;
    QByteArray Headers;
};

// curl against the agent; options such as --cacert, -u; the status code comes last.
Curl curl(const QStringList& options, const QString& url)
{
    Curl c;
    QTemporaryDir dir;
    const QString headers = dir.filePath("headers");
    QProcess p;
    p.start(QStandardPaths::findExecutable("curl"),
            QStringList{"-s", "-m", "10", "-D", headers, "-o", "-", "-w", "\n%{http_code}"} + options + QStringList{url});
    if (!p.waitForFinished(20000))
        return c;
    c.Exit = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    const int nl = static_cast<int>(out.lastIndexOf('\n'));
    c.Body = out.left(nl);
    c.Status = out.mid(nl + 1).toInt();
    QFile h(headers);
    if (h.open(QIODevice::ReadOnly))
        c.Headers = h.readAll();
    return c;
}

QByteArray hashPassword(const QByteArray& password, QString* error)
{
    QProcess p;
    p.start(ORVEX_BIN_DIR "/orvex-agent", {"--hash-password"});
    p.write(password + "\n");
    p.closeWriteChannel();
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        *error = QString::fromUtf8(p.readAllStandardError());
        return QByteArray();
    }
    return p.readAllStandardOutput().trimmed();
}

struct Setup : AgentOnSimulator {
    quint16 statusPort = FreePort();
    QTemporaryDir dir;
    TestCertificate cert;
    bool prepare(QString* error)
    {
        while (statusPort == port)
            statusPort = FreePort();
        return cert.Make(dir.path(), error);
    }
    QString url(const char* path, const char* scheme = "https") const
    {
        return QStringLiteral("%1://localhost:%2%3").arg(scheme).arg(statusPort).arg(path);
    }
    QStringList trust() const { return {"--cacert", cert.CertificatePath}; }
};

}  // namespace

class StatusHttpsE2E : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void metricsOverHttpsWithALogin();
    void startupLines_data();
    void startupLines();
};

void StatusHttpsE2E::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable("curl").isEmpty(), "curl is missing: scripts/deps.sh installs it");
}

void StatusHttpsE2E::metricsOverHttpsWithALogin()
{
    Setup s;
    QString error;
    QVERIFY2(s.prepare(&error), qPrintable(error));
    const QByteArray hash = hashPassword("monitor heslo", &error);
    QVERIFY2(hash.startsWith("$y$"), qPrintable(error));
    QVERIFY(s.start({"Set/StatusPort=" + QString::number(s.statusPort), "Set/StatusCertificate=" + s.cert.CertificatePath,
                     "Set/StatusKey=" + s.cert.KeyPath, "Set/StatusUsers=prometheus:" + QString::fromLatin1(hash)}));
    QVERIFY(s.agent.WaitFor("-OK- Otevření stavového serveru HTTPS 127.0.0.1:" + QString::number(s.statusPort), 5000) >= 0);

    // The right user gets the figures, verified against the certificate.
    const Curl ok = curl(s.trust() + QStringList{"-u", "prometheus:monitor heslo"}, s.url("/metrics"));
    QCOMPARE(ok.Status, 200);
    QVERIFY2(ok.Body.contains("\norvex_link_up 1\n"), ok.Body.constData());
    QCOMPARE(curl(s.trust() + QStringList{"-u", "prometheus:monitor heslo"}, s.url("/status")).Status, 200);
    // A wrong password and none are refused with the scheme to log in by.
    for (const QStringList& login : {QStringList{"-u", "prometheus:heslo"}, QStringList{}}) {
        const Curl refused = curl(s.trust() + login, s.url("/metrics"));
        QCOMPARE(refused.Status, 401);
        QVERIFY2(refused.Headers.contains("WWW-Authenticate: Basic realm=\"Orvex Agent\""), refused.Headers.constData());
        QVERIFY(!refused.Body.contains("orvex_"));
    }
    // Plain HTTP on the port gets no page at all.
    const Curl plain = curl({}, s.url("/metrics", "http"));
    QCOMPARE(plain.Status, 0);
    QVERIFY(plain.Exit != 0 && !plain.Body.contains("orvex_"));
    // A client that does not trust the certificate does not get through either.
    QCOMPARE(curl({"-u", "prometheus:monitor heslo"}, s.url("/metrics")).Status, 0);

    // promtool takes the text fetched through the login.
    const QString promtool = QStandardPaths::findExecutable("promtool");
    QVERIFY2(!promtool.isEmpty(), "promtool (Debian package prometheus) is missing: scripts/deps.sh installs it");
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    QVERIFY(check.waitForStarted());
    check.write(ok.Body + "\n");
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(20000));
    const QString out = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    QVERIFY2(check.exitCode() == 0 && out.trimmed().isEmpty(), qPrintable(out));

    // The wrong password was reported once; asking without a login is no failed login.
    s.agent.Pump(200);
    QCOMPARE(s.agent.Count("!Err Neúspěšné přihlášení ke stavovému serveru z adresy 127.0.0.1"), 1);
    QCOMPARE(s.agent.Count("Neúspěšné přihlášení"), 1);
    QVERIFY(s.agent.Terminate());
}

void StatusHttpsE2E::startupLines_data()
{
    QTest::addColumn<QStringList>("keys");      // %C certificate, %K key, %D the test's directory, %H a hash
    QTest::addColumn<QStringList>("lines");     // expected start-up lines, in order
    QTest::addColumn<QString>("serves");        // "https", "http" or "" (off)
    QTest::addColumn<int>("status");            // what a GET of /metrics without a login gets there
    const QString off = "!Err Chyba otevření stavového serveru HTTP";
    QTest::newRow("certificate missing") << QStringList{"Set/StatusCertificate=%D/none.pem", "Set/StatusKey=%K"}
                                         << QStringList{"!Err Nelze načíst [Set] StatusCertificate %D/none.pem: ", off} << "" << 0;
    QTest::newRow("certificate is a directory") << QStringList{"Set/StatusCertificate=%D", "Set/StatusKey=%K"}
                                                << QStringList{"!Err Nelze načíst [Set] StatusCertificate %D: ", off} << "" << 0;
    QTest::newRow("certificate is the key") << QStringList{"Set/StatusCertificate=%K", "Set/StatusKey=%K"}
                                            << QStringList{"!Err Nelze načíst [Set] StatusCertificate %K: není to certifikát", off}
                                            << "" << 0;
    QTest::newRow("key missing") << QStringList{"Set/StatusCertificate=%C", "Set/StatusKey=%D/none.key"}
                                 << QStringList{"!Err Nelze načíst [Set] StatusKey %D/none.key: ", off} << "" << 0;
    QTest::newRow("key is the certificate") << QStringList{"Set/StatusCertificate=%C", "Set/StatusKey=%C"}
                                            << QStringList{"!Err Nelze načíst [Set] StatusKey %C: není to nešifrovaný", off} << "" << 0;
    QTest::newRow("key with a passphrase") << QStringList{"Set/StatusCertificate=%C", "Set/StatusKey=%D/locked.key"}
                                           << QStringList{"!Err Nelze načíst [Set] StatusKey %D/locked.key: není to nešifrovaný", off}
                                           << "" << 0;
    QTest::newRow("certificate without key") << QStringList{"Set/StatusCertificate=%C"}
                                             << QStringList{"!Err HTTPS potřebuje [Set] StatusCertificate i [Set] StatusKey; chybí StatusKey", off}
                                             << "" << 0;
    QTest::newRow("names beside Agent.ini") << QStringList{"Set/StatusCertificate=cert.pem", "Set/StatusKey=key.pem"}
                                            << QStringList{"-OK- Otevření stavového serveru HTTPS 127.0.0.1:%P"} << "https" << 200;
    QTest::newRow("every interface without users")
        << QStringList{"Set/StatusAddress=0.0.0.0"}
        << QStringList{"!Err Stavový server na adrese 0.0.0.0 je bez přihlášení: protokol událostí je přístupný ze sítě ([Set] StatusUsers)",
                       "-OK- Otevření stavového serveru HTTP 0.0.0.0:%P"}
        << "http" << 200;
    QTest::newRow("every interface, users, no TLS")
        << QStringList{"Set/StatusAddress=0.0.0.0", "Set/StatusUsers=a:%H"}
        << QStringList{"!Err Stavový server na adrese 0.0.0.0 je bez HTTPS: hesla jdou sítí nešifrovaně ([Set] StatusCertificate, StatusKey)",
                       "-OK- Otevření stavového serveru HTTP 0.0.0.0:%P"}
        << "http" << 401;
    QTest::newRow("every interface, users, TLS")
        << QStringList{"Set/StatusAddress=0.0.0.0", "Set/StatusUsers=a:%H", "Set/StatusCertificate=%C", "Set/StatusKey=%K"}
        << QStringList{"-OK- Otevření stavového serveru HTTPS 0.0.0.0:%P"} << "https" << 401;
    QTest::newRow("loopback without users") << QStringList{} << QStringList{"-OK- Otevření stavového serveru HTTP 127.0.0.1:%P"}
                                            << "http" << 200;
    QTest::newRow("malformed user entry")
        << QStringList{"Set/StatusUsers=b:heslo, a:%H"}
        << QStringList{"!Err Neplatná položka [Set] StatusUsers: b", "-OK- Otevření stavového serveru HTTP 127.0.0.1:%P"} << "http"
        << 401;
}

void StatusHttpsE2E::startupLines()
{
    QFETCH(QStringList, keys);
    QFETCH(QStringList, lines);
    QFETCH(QString, serves);
    QFETCH(int, status);
    Setup s;
    QString error;
    QVERIFY2(s.prepare(&error), qPrintable(error));
    // A key locked with a passphrase, and the files beside Agent.ini for relative names.
    QProcess locked;
    locked.start("openssl", {"pkey", "-in", s.cert.KeyPath, "-aes256", "-passout", "pass:geheim", "-out", s.dir.filePath("locked.key")});
    QVERIFY(locked.waitForFinished(20000) && locked.exitCode() == 0);
    QVERIFY(QFile::copy(s.cert.CertificatePath, s.agent.Dir() + "/cert.pem"));
    QVERIFY(QFile::copy(s.cert.KeyPath, s.agent.Dir() + "/key.pem"));
    const QByteArray hash = "$6$salt$" + QByteArray(86, 'a');  // not checked here, only accepted
    const auto fill = [&](QString t) {
        return t.replace("%C", s.cert.CertificatePath)
            .replace("%K", s.cert.KeyPath)
            .replace("%D", s.dir.path())
            .replace("%H", QString::fromLatin1(hash))
            .replace("%P", QString::number(s.statusPort));
    };
    QStringList filled{"Set/StatusPort=" + QString::number(s.statusPort)};
    for (const QString& k : keys)
        filled << fill(k);
    QVERIFY(s.start(filled));
    s.agent.Pump(300);
    const QStringList ours = s.agent.Entries().filter(QRegularExpression("stavov|Stavov|\\[Set\\] Status|HTTPS"));
    QVERIFY2(ours.size() == lines.size(), qPrintable(ours.join('\n')));
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(ours[i].startsWith(fill(lines[i])), qPrintable(ours[i] + "\nexpected: " + fill(lines[i])));
    // Never plain HTTP in place of HTTPS: off is off.
    const Curl plain = curl({}, s.url("/metrics", "http"));
    const Curl secure = curl(s.trust(), s.url("/metrics"));
    QCOMPARE(plain.Status, serves == "http" ? status : 0);
    QCOMPARE(secure.Status, serves == "https" ? status : 0);
    if (serves.isEmpty())
        QCOMPARE(plain.Exit, 7);  // nothing listens on the port
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(StatusHttpsE2E)
#include "test_status_https.moc"
