// The status server of the running agent behind HTTPS and a login, as an operator sets it
// up: a certificate made with openssl, a user hashed by `orvex-agent --hash-password`, and
// curl and promtool as monitoring uses them; start-up lines for keys that cannot be used.
#include "Processes.h"
#include "TestCertificate.h"

#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <crypt.h>

using namespace orvex::test;

namespace {

// Outcome of one curl run: Exit stays -1 when curl did not finish within the wait, and Headers
// holds the raw header block curl dumped, empty when no answer came.
struct Curl {
    int Exit = -1;
    int Status = 0;  // 0: no HTTP answer
    QByteArray Body;
    QByteArray Headers;
};

// curl against the agent; options such as --cacert, -u; the status code comes last.
Curl curl(const QStringList& options, const QString& url)
{
    // Returned as is on a timeout, so the caller sees Status 0 just as for a refused connection.
    Curl c;
    // The temporary directory is removed when curl() returns, so the header file is read before
    // then.
    QTemporaryDir dir;
    const QString headers = dir.filePath("headers");
    QProcess p;
    // -o - sends the body to stdout, -w appends a newline and the status code after it, -D writes
    // the headers to the file, and -m 10 keeps curl's own limit under the 20 s wait below.
    p.start(QStandardPaths::findExecutable("curl"),
            QStringList{"-s", "-m", "10", "-D", headers, "-o", "-", "-w", "\n%{http_code}"} + options + QStringList{url});
    if (!p.waitForFinished(20000))
        return c;
    c.Exit = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    // The split is at the last newline, the one -w added. For example, stdout "a\nb\n200" gives
    // index 3, Body "a\nb" and Status 200. Without an HTTP answer curl prints "000", which becomes
    // 0.
    const int nl = static_cast<int>(out.lastIndexOf('\n'));
    c.Body = out.left(nl);
    c.Status = out.mid(nl + 1).toInt();
    QFile h(headers);
    // The file may not exist if no answer came; Headers then stays empty.
    if (h.open(QIODevice::ReadOnly))
        c.Headers = h.readAll();
    return c;
}

// Runs the agent binary's hash option with the password and a newline on stdin. Closing stdin lets
// it see the end of input. On a timeout or a nonzero exit it returns an empty array and puts
// stderr into *error, which must not be null; otherwise it returns the trimmed stdout.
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

// Merged channels put openssl's stdout and stderr into one warning. The call returns true only
// when openssl ends within 30 s with exit code 0.
bool openssl(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStandardPaths::findExecutable("openssl"), args);
    const bool ok = p.waitForFinished(30000) && p.exitCode() == 0;
    if (!ok)
        qWarning("openssl %s: %s", qPrintable(args.join(' ')), p.readAll().constData());
    return ok;
}

// Adds a second port, a temporary directory and a test certificate to the agent on the simulator.
// prepare() must run before start() so that the certificate files exist when the keys name them.
struct Setup : AgentOnSimulator {
    quint16 statusPort = FreePort();
    QTemporaryDir dir;
    TestCertificate cert;
    bool prepare(QString* error)
    {
        // Redraws until the status port differs from the agent's port, so the two listeners never
        // collide.
        while (statusPort == port)
            statusPort = FreePort();
        return cert.Make(dir.path(), error);
    }
    QString url(const char* path, const char* scheme = "https") const
    {
        return QStringLiteral("%1://localhost:%2%3").arg(scheme).arg(statusPort).arg(path);
    }
    // curl options that verify the server against the test certificate rather than the system's
    // trust store.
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
    void onlyTls12WithForwardSecrecyAndTls13_data();
    void onlyTls12WithForwardSecrecyAndTls13();
};

// Only curl is checked up front; openssl and promtool are looked up inside the tests that use
// them.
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
    // The helper must produce a hash in the "$y$" crypt format; if the result is empty, the
    // failure message shows the helper's stderr.
    QVERIFY2(hash.startsWith("$y$"), qPrintable(error));
    QVERIFY(s.start({"Set/StatusPort=" + QString::number(s.statusPort), "Set/StatusCertificate=" + s.cert.CertificatePath,
                     "Set/StatusKey=" + s.cert.KeyPath, "Set/StatusUsers=prometheus:" + QString::fromLatin1(hash)}));
    // A negative result from WaitFor means the line did not appear within 5000 ms.
    QVERIFY(s.agent.WaitFor("-OK- Otevření stavového serveru HTTPS 127.0.0.1:" + QString::number(s.statusPort), 5000) >= 0);

    // The right user gets the figures, verified against the certificate.
    const Curl ok = curl(s.trust() + QStringList{"-u", "prometheus:monitor heslo"}, s.url("/metrics"));
    QCOMPARE(ok.Status, 200);
    // The newlines on both sides require a whole metric line with value 1, not a prefix of a
    // longer name or value.
    QVERIFY2(ok.Body.contains("\norvex_link_up 1\n"), ok.Body.constData());
    QCOMPARE(curl(s.trust() + QStringList{"-u", "prometheus:monitor heslo"}, s.url("/status")).Status, 200);
    // A wrong password and none are refused with the scheme to log in by.
    for (const QStringList& login : {QStringList{"-u", "prometheus:heslo"}, QStringList{}}) {
        const Curl refused = curl(s.trust() + login, s.url("/metrics"));
        QCOMPARE(refused.Status, 401);
        // The dump is matched byte for byte, so the header name's case and the exact realm both
        // count.
        QVERIFY2(refused.Headers.contains("WWW-Authenticate: Basic realm=\"Orvex Agent\""), refused.Headers.constData());
        QVERIFY(!refused.Body.contains("orvex_"));
    }
    // Plain HTTP on the port gets no page at all.
    const Curl plain = curl({}, s.url("/metrics", "http"));
    // A TLS listener sends nothing curl can read as HTTP, so there is no status and curl exits
    // with an error.
    QCOMPARE(plain.Status, 0);
    QVERIFY(plain.Exit != 0 && !plain.Body.contains("orvex_"));
    // A client that does not trust the certificate does not get through either.
    QCOMPARE(curl({"-u", "prometheus:monitor heslo"}, s.url("/metrics")).Status, 0);

    // promtool takes the text fetched through the login.
    const QString promtool = QStandardPaths::findExecutable("promtool");
    // promtool passes only if it exits with 0 and prints nothing at all, so even a lint warning
    // fails the check.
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
    // The shorter text matches every failed-login line, so a count of 1 shows the request without
    // a login logged nothing.
    QCOMPARE(s.agent.Count("Neúspěšné přihlášení"), 1);
    QVERIFY(s.agent.Terminate());
}

void StatusHttpsE2E::startupLines_data()
{
    // fill() in startupLines replaces these placeholders, and %P as well in the expected lines.
    QTest::addColumn<QStringList>("keys");      // %C certificate, %K key, %D the test's directory, %H a hash, %W a weak one
    QTest::addColumn<QStringList>("lines");     // expected start-up lines, in order
    QTest::addColumn<QString>("serves");        // "https", "https -k" (not checked), "http" or "" (off)
    QTest::addColumn<int>("status");            // what a GET of /metrics without a login gets there
    // Follows the reason line in every row where the server stays off, so the order checked is
    // reason, then off.
    const QString off = "!Err Chyba otevření stavového serveru HTTP";
    // Lines are compared by prefix, so the text after ": " is left unchecked.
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
    // The relative names resolve beside Agent.ini, where startupLines copies cert.pem and key.pem.
    QTest::newRow("names beside Agent.ini") << QStringList{"Set/StatusCertificate=cert.pem", "Set/StatusKey=key.pem"}
                                            << QStringList{"-OK- Otevření stavového serveru HTTPS 127.0.0.1:%P"} << "https" << 200;
    QTest::newRow("every interface without users")
        << QStringList{"Set/StatusAddress=0.0.0.0"}
        << QStringList{"!Err Stavový server na adrese 0.0.0.0 je bez přihlášení: protokol událostí je přístupný ze sítě ([Set] StatusUsers)",
                       "-OK- Otevření stavového serveru HTTP 0.0.0.0:%P"}
        << "http" << 200;
    // 401 rather than 200 because users are set and the probe sends no login.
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
    // A key of another certificate would fail every handshake: the server stays off.
    QTest::newRow("key of another certificate")
        << QStringList{"Set/StatusCertificate=%C", "Set/StatusKey=%D/other.key"}
        << QStringList{"!Err Nelze načíst [Set] StatusKey %D/other.key: klíč nepatří k certifikátu %C ([Set] StatusCertificate)", off}
        << "" << 0;
    QTest::newRow("Ed25519 key") << QStringList{"Set/StatusCertificate=%C", "Set/StatusKey=%D/ed25519.key"}
                                 << QStringList{"!Err Nelze načíst [Set] StatusKey %D/ed25519.key: klíč typu Ed25519 stavový server "
                                                "nepodporuje (jen RSA a EC)",
                                                off}
                                 << "" << 0;
    // An expired certificate is served (the clients decide), with its dates in the log.
    QTest::newRow("expired certificate")
        << QStringList{"Set/StatusCertificate=%D/expired.pem", "Set/StatusKey=%K"}
        << QStringList{"!Err [Set] StatusCertificate %D/expired.pem: certifikátu skončila platnost (platný od 20",
                       "-OK- Otevření stavového serveru HTTPS 127.0.0.1:%P"}
        << "https -k" << 200;
    // startupLines builds %W with 1000 rounds, under the minimum the expected line names.
    QTest::newRow("weak hash") << QStringList{"Set/StatusUsers=a:%W"}
                               << QStringList{"!Err Slabý hash hesla v [Set] StatusUsers, uživatel a: sha512crypt s 1000 opakováními "
                                              "(nejméně 5000); vytvořte nový (orvex-agent --hash-password)",
                                              "-OK- Otevření stavového serveru HTTP 127.0.0.1:%P"}
                               << "http" << 401;
    // Entry b has a plain word and no hash and is rejected, while user a still applies, so the
    // probe gets 401.
    QTest::newRow("malformed user entry")
        << QStringList{"Set/StatusUsers=b:heslo, a:%H"}
        << QStringList{"!Err Neplatná položka [Set] StatusUsers: b", "-OK- Otevření stavového serveru HTTP 127.0.0.1:%P"} << "http"
        << 401;
}

// Prepares every odd file once, starts the agent with the row's keys, then checks the start-up
// lines and which scheme, if any, answers.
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
    // A key of another certificate, a key of a type TLS here cannot use, a certificate expired.
    QVERIFY(openssl({"genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", s.dir.filePath("other.key")}));
    QVERIFY(openssl({"genpkey", "-algorithm", "ed25519", "-out", s.dir.filePath("ed25519.key")}));
    // -days -1 sets the end of validity before now, so the copy is already expired when the agent
    // loads it.
    QVERIFY(openssl({"x509", "-in", s.cert.CertificatePath, "-signkey", s.cert.KeyPath, "-days", "-1", "-out", s.dir.filePath("expired.pem")}));
    // The copies let the relative-name row find its files.
    QVERIFY(QFile::copy(s.cert.CertificatePath, s.agent.Dir() + "/cert.pem"));
    QVERIFY(QFile::copy(s.cert.KeyPath, s.agent.Dir() + "/key.pem"));
    // The 86 characters after "$6$salt$" match the length of a sha512crypt digest.
    const QByteArray hash = "$6$salt$" + QByteArray(86, 'a');  // not checked here, only accepted
    // crypt_r needs its work area zeroed before first use.
    crypt_data work{};
    // The "$6$rounds=1000$" setting yields a sha512crypt hash with 1000 rounds.
    const QByteArray weakHash = crypt_r("heslo", "$6$rounds=1000$abcdefgh$", &work);
    // Substitutes the row's placeholders. For example, "%D/none.key" with directory /tmp/x becomes
    // "/tmp/x/none.key".
    const auto fill = [&](QString t) {
        return t.replace("%C", s.cert.CertificatePath)
            .replace("%K", s.cert.KeyPath)
            .replace("%D", s.dir.path())
            .replace("%H", QString::fromLatin1(hash))
            .replace("%W", QString::fromLatin1(weakHash))
            .replace("%P", QString::number(s.statusPort));
    };
    // The port key comes first, so every row listens on the free port that was chosen.
    QStringList filled{"Set/StatusPort=" + QString::number(s.statusPort)};
    for (const QString& k : keys)
        filled << fill(k);
    QVERIFY(s.start(filled));
    s.agent.Pump(300);
    // Keeps only the lines about the status server and its keys. Their count must match exactly,
    // so an extra warning fails the row.
    const QStringList ours = s.agent.Entries().filter(QRegularExpression("stavov|Stavov|\\[Set\\] Status|HTTPS"));
    QVERIFY2(ours.size() == lines.size(), qPrintable(ours.join('\n')));
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(ours[i].startsWith(fill(lines[i])), qPrintable(ours[i] + "\nexpected: " + fill(lines[i])));
    // Never plain HTTP in place of HTTPS: off is off.
    const Curl plain = curl({}, s.url("/metrics", "http"));
    const Curl secure = curl(s.trust(), s.url("/metrics"));
    // Each probe must get the row's status only when its scheme is served and 0 otherwise. "https
    // -k" matches neither, since --cacert refuses the expired certificate.
    QCOMPARE(plain.Status, serves == "http" ? status : 0);
    QCOMPARE(secure.Status, serves == "https" ? status : 0);
    if (serves == "https -k")
        QCOMPARE(curl({"-k"}, s.url("/metrics")).Status, status);
    if (serves.isEmpty())
        QCOMPARE(plain.Exit, 7);  // nothing listens on the port
    // No bad key ends the agent; it keeps running in every row.
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

void StatusHttpsE2E::onlyTls12WithForwardSecrecyAndTls13_data()
{
    QTest::addColumn<QStringList>("options");  // of openssl s_client
    QTest::addColumn<bool>("accepted");
    // The client's own floor is lowered, so that a refusal is the server's.
    const QString any = "DEFAULT:@SECLEVEL=0";
    QTest::newRow("TLS 1.0") << QStringList{"-tls1", "-cipher", any} << false;
    QTest::newRow("TLS 1.1") << QStringList{"-tls1_1", "-cipher", any} << false;
    // These suites use RSA key exchange, which has no forward secrecy, so the server refuses them.
    QTest::newRow("TLS 1.2, RSA key exchange") << QStringList{"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-SHA256"} << false;
    // Only ECDHE rows are accepted here, so DHE is refused even though it gives forward secrecy.
    QTest::newRow("TLS 1.2, DHE") << QStringList{"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA"} << false;
    // ECDHE alone is not enough: these CBC suites are refused, and only the GCM and ChaCha20 rows
    // below pass.
    QTest::newRow("TLS 1.2, ECDHE with CBC and SHA-1") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"}
                                                       << false;
    QTest::newRow("TLS 1.2, ECDHE with GCM") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"} << true;
    QTest::newRow("TLS 1.2, ECDHE with ChaCha20") << QStringList{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"} << true;
    QTest::newRow("TLS 1.3") << QStringList{"-tls1_3"} << true;
}

void StatusHttpsE2E::onlyTls12WithForwardSecrecyAndTls13()
{
    QFETCH(QStringList, options);
    QFETCH(bool, accepted);
    Setup s;
    // prepare() is skipped because this test makes its own RSA certificate, so the port check is
    // repeated here.
    while (s.statusPort == s.port)
        s.statusPort = FreePort();
    // An RSA certificate: with it a server could offer every kind of key exchange.
    const QString cert = s.dir.filePath("rsa.pem"), key = s.dir.filePath("rsa.key");
    // -nodes leaves the key unencrypted, as the agent requires, and the subject is localhost.
    QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"}));
    QVERIFY(s.start({"Set/StatusPort=" + QString::number(s.statusPort), "Set/StatusCertificate=" + cert, "Set/StatusKey=" + key}));
    QVERIFY(s.agent.WaitFor("-OK- Otevření stavového serveru HTTPS", 5000) >= 0);
    QProcess client;
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(QStandardPaths::findExecutable("openssl"),
                 QStringList{"s_client", "-connect", "127.0.0.1:" + QString::number(s.statusPort), "-brief"} + options);
    // With stdin closed, s_client ends after the handshake rather than waiting for input.
    client.closeWriteChannel();
    QVERIFY(client.waitForFinished(20000));
    const QString out = QString::fromUtf8(client.readAll());
    // A handshake counts as accepted only when s_client reports it and also exits with 0.
    QCOMPARE(out.contains("CONNECTION ESTABLISHED") && client.exitCode() == 0, accepted);
    if (accepted)
        QVERIFY2(out.contains(options.contains("-tls1_3") ? "Protocol version: TLSv1.3" : "Protocol version: TLSv1.2"), qPrintable(out));
    QVERIFY(s.agent.Terminate());
}

QTEST_GUILESS_MAIN(StatusHttpsE2E)
#include "test_status_https.moc"
