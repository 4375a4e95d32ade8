// The agent's status mails and SendMail through the real library: into its outbox, and
// through its spool to a real SMTP server on loopback.
#include "MailTestSupport.h"
#include "link/Data.h"
#include "mail/Mail602.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace mailtest;
using orvex::TMail602;

// Status mails and SendMail are checked against the real library, which writes into an outbox or
// hands mail to its spool; each test builds its own gateway and reads the outbox, the log or the
// SMTP server afterwards.
class TestMail602StatusMail : public QObject {
    Q_OBJECT

private:
    QTemporaryDir Tmp;
    orvex::TData Pbx;
    CollectingLog Log;
    bool Extent = false;

    // Mails written to the outbox live here; init empties it before each test, so any file found
    // belongs to the current test.
    QString Outbox() const { return Tmp.filePath("outbox"); }
    // Oldest first: the QDir::Time | QDir::Reversed sort puts the earliest written mail at index
    // 0.
    QStringList OutboxFiles() const { return QDir(Outbox()).entryList({"*.eml"}, QDir::Files, QDir::Time | QDir::Reversed); }

    // Returns the gateway after InitCommunication even when initialisation fails, so tests such as
    // inactiveGatewaySendsNothing can check Active themselves.
    std::unique_ptr<TMail602> Gateway(const QString& config)
    {
        auto mail = std::make_unique<TMail602>(Pbx, Log, Extent, LibraryFile("agentqx"));
        mail->ConfigPath = config;
        mail->RecipientAddress = "dispecink@orvex.test";
        mail->AddressType = 'I';
        mail->Subject = QStringLiteral("Ústředna");
        mail->TextComOn = QStringLiteral("Obnovena komunikace s ústřednou");
        mail->TextComOff = QStringLiteral("Chyba komunikace s ústřednou");
        // Initialisation comes last, after every address and text field is set, so the library
        // starts with the full configuration.
        mail->InitCommunication();
        return mail;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        AgentqxConfig c;
        c.Outbox = Outbox();
        QVERIFY(WriteConfig(Tmp.filePath("outbox.ini"), c));
    }

    void init()
    {
        Log.Lines.clear();
        // Removing the outbox lets each test count only its own mails.
        QDir(Outbox()).removeRecursively();
    }

    void statusMail_data()
    {
        // Type 1 mails TextComOff and type 2 mails TextComOn; any other type sends nothing.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("off");
        QTest::addColumn<QString>("on");
        QTest::addColumn<QString>("mailed");  // empty: nothing is sent
        QTest::newRow("lost") << 1 << "Chyba komunikace s ústřednou" << "Obnovena" << "Chyba komunikace s ústřednou";
        QTest::newRow("restored") << 2 << "Chyba" << "Obnovena komunikace s ústřednou"
                                  << "Obnovena komunikace s ústřednou";
        // An empty text turns off only its own status mail: the row "restored while lost is off"
        // still mails "Obnovena".
        QTest::newRow("lost, switched off") << 1 << "" << "Obnovena" << "";
        QTest::newRow("restored while lost is off") << 2 << "" << "Obnovena" << "Obnovena";
        QTest::newRow("restored, switched off") << 2 << "Chyba" << "" << "";
        // Type 3 sends nothing even though both texts are set.
        QTest::newRow("unknown type") << 3 << "Chyba" << "Obnovena" << "";
    }

    void statusMail()
    {
        QFETCH(int, type);
        QFETCH(QString, off);
        QFETCH(QString, on);
        QFETCH(QString, mailed);
        auto mail = Gateway(Tmp.filePath("outbox.ini"));
        QVERIFY(mail->Active);
        mail->TextComOff = off;
        mail->TextComOn = on;
        mail->SendStatusMail(type);
        // A status mail that is not sent leaves no outbox file and no log line.
        if (mailed.isEmpty()) {
            QVERIFY(OutboxFiles().isEmpty());
            QVERIFY(Log.Lines.isEmpty());
            return;
        }
        // A sent status mail logs exactly one line: "Mail|", the recipient, " > " and the text.
        QCOMPARE(Log.Lines, QStringList({"Mail|dispecink@orvex.test > " + mailed}));
        QCOMPARE(OutboxFiles().size(), 1);
        const QString eml = Outbox() + "/" + OutboxFiles().first();
        // The decoded mail is the subject on the first line, then the body text.
        QCOMPARE(DecodedMail(eml).trimmed(), QStringLiteral("Ústředna\n") + mailed);
        QFile f(eml);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The raw file carries the X-Agentqx-Final header with value 1 between CRLF line ends.
        QVERIFY(f.readAll().contains("\r\nX-Agentqx-Final: 1\r\n"));
    }

    void failedStatusMailIsSilent()
    {
        auto mail = Gateway(Tmp.filePath("outbox.ini"));
        // With no pattern for type 'Z' (and none for 0), SendStatusMail fails quietly: no log line
        // and no outbox file.
        mail->AddressType = 'Z';  // no pattern for ZModem in the library's configuration
        mail->SendStatusMail(1);
        mail->AddressType = 0;
        mail->SendStatusMail(2);
        QVERIFY(Log.Lines.isEmpty());
        QVERIFY(OutboxFiles().isEmpty());
        // A direct SendMail call still reports the failure, returning the library's
        // ErrUndeliverableType code.
        QCOMPARE(mail->SendMail("modem", 'Z', "s", "t", 0x31), int(agentqx::ErrUndeliverableType));
    }

    void inactiveGatewaySendsNothing()
    {
        // The missing configuration makes InitCommunication fail, so Active stays false, status
        // mails are skipped and SendMail returns -1.
        auto mail = Gateway(Tmp.filePath("missing.ini"));
        QVERIFY(!mail->Active);
        mail->SendStatusMail(1);
        mail->SendStatusMail(2);
        QCOMPARE(mail->SendMail("dispecink@orvex.test", 'I', "s", "t", 1), -1);
        QVERIFY(Log.Lines.isEmpty());
        QVERIFY(OutboxFiles().isEmpty());
    }

    // The configuration path and the working directory reach the library in Windows-1250
    // and name real directories with Czech letters; the mail keeps its Czech texts.
    void czechPathsAndTextsCrossTheBoundary()
    {
        const QString root = Tmp.filePath(QStringLiteral("Účtárna – pošta"));
        const QString config = root + QStringLiteral("/Konfigurace Mail602/agentqx.ini");
        const QString work = root + QStringLiteral("/Pracovní adresář");
        QVERIFY(QDir().mkpath(QFileInfo(config).path()));
        AgentqxConfig c;  // no [outbox]: mails go to <working directory>/outbox
        c.Types << QStringLiteral("L=%s@localhost");
        QVERIFY(WriteConfig(config, c));
        auto mail = std::make_unique<TMail602>(Pbx, Log, Extent, LibraryFile("agentqx"));
        mail->ConfigPath = config;
        // The working directory chosen here holds the outbox, because the configuration names
        // none.
        mail->WorkDir = work;
        mail->InitCommunication();
        QVERIFY(mail->Active);

        const QString subject = QStringLiteral("Hlášení ústředny – „linka 21“");
        const QString text = QStringLiteral("Příliš žluťoučký kůň úpěl ďábelské ódy\nŘádek 2: €");
        QCOMPARE(mail->SendMail(QStringLiteral("účtárna"), 'L', subject, text, 1), 0);
        const QStringList files = QDir(work + "/outbox").entryList({"*.eml"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString eml = work + "/outbox/" + files.first();
        // The body's line breaks come back as CRLF in the decoded mail, while the Czech subject
        // and text stay the same.
        QCOMPARE(DecodedMail(eml).trimmed(), subject + "\n" + QString(text).replace("\n", "\r\n"));
        QFile f(eml);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains(QStringLiteral("\r\nTo: účtárna@localhost\r\n").toUtf8()));
    }

    // With no login of its own in the library's configuration, the agent's user name and
    // password log in to the SMTP server, as UTF-8.
    void czechLoginReachesTheSmtpServer()
    {
        if (PythonWithAiosmtpd().isEmpty())
            QSKIP("python3 with aiosmtpd (Debian package python3-aiosmtpd) is not installed");
        const QString received = Tmp.filePath("received-auth");
        QVERIFY(QDir().mkpath(received));
        const QString authLog = Tmp.filePath("auth.log");
        // The variable is set only while the server starts, so its process inherits it; unsetting
        // it right after keeps later servers from writing the authentication log.
        qputenv("ORVEX_TEST_SMTP_AUTH", QFile::encodeName(authLog));
        SmtpServer server;
        const bool started = server.Start(received);
        qunsetenv("ORVEX_TEST_SMTP_AUTH");
        QVERIFY2(started, qPrintable(server.Proc.StdErr()));
        AgentqxConfig c;
        c.SmtpHost = "127.0.0.1";
        c.SmtpPort = server.Port;
        QVERIFY(WriteConfig(Tmp.filePath("smtp-auth.ini"), c));
        auto mail = std::make_unique<TMail602>(Pbx, Log, Extent, LibraryFile("agentqx"));
        mail->ConfigPath = Tmp.filePath("smtp-auth.ini");
        mail->User = QStringLiteral("Dvořák");
        mail->Password = QStringLiteral("tajné heslo ůž");
        mail->InitCommunication();
        QVERIFY(mail->Active);
        QCOMPARE(mail->SendMail("dispecink@orvex.test", 'I', QStringLiteral("Ústředna"), QStringLiteral("Zpráva č. 1"), 1), 0);
        QElapsedTimer timer;
        timer.start();
        // Delivery through the spool is asynchronous, so the test polls every 20 ms for up to 5
        // seconds.
        while (server.Messages().isEmpty() && timer.elapsed() < 5000)
            QTest::qWait(20);
        QCOMPARE(server.Messages().size(), 1);
        QCOMPARE(DecodedMail(server.Messages().first()).trimmed(), QStringLiteral("Ústředna\nZpráva č. 1"));
        QFile log(authLog);
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The server logs the user name and the password, each followed by a newline, as UTF-8
        // bytes.
        QCOMPARE(log.readAll(), QStringLiteral("Dvořák\ntajné heslo ůž\n").toUtf8());
        QVERIFY(server.Stop());
    }

    void throughSmtpServer()
    {
        // The server object is made before the skip check; it is started only when aiosmtpd is
        // found.
        SmtpServer server;
        QVERIFY(QDir().mkpath(Tmp.filePath("received")));
        if (PythonWithAiosmtpd().isEmpty())
            QSKIP("python3 with aiosmtpd (Debian package python3-aiosmtpd) is not installed");
        QVERIFY2(server.Start(Tmp.filePath("received")), qPrintable(server.Proc.StdErr()));
        AgentqxConfig c;
        c.SmtpHost = "127.0.0.1";
        c.SmtpPort = server.Port;
        c.Outbox = Outbox();
        QVERIFY(WriteConfig(Tmp.filePath("smtp.ini"), c));
        auto mail = Gateway(Tmp.filePath("smtp.ini"));
        QVERIFY(mail->Active);

        mail->SendStatusMail(1);
        QCOMPARE(Log.Lines, QStringList({"Mail|dispecink@orvex.test > Chyba komunikace s ústřednou"}));
        QElapsedTimer timer;
        timer.start();
        while (server.Messages().isEmpty() && timer.elapsed() < 5000)
            QTest::qWait(20);
        QCOMPARE(server.Messages().size(), 1);
        // Envelope numbers start at 1, in the order the server received the mails.
        QCOMPARE(server.Envelope(1).value("to").toArray().at(0).toString(), QStringLiteral("dispecink@orvex.test"));
        QCOMPARE(DecodedMail(server.Messages().first()).trimmed(),
                 QStringLiteral("Ústředna\nChyba komunikace s ústřednou"));

        // A TRAP forwarded as SMS: the pattern makes the address, the server takes it.
        QCOMPARE(mail->SendMail("604123456", 'Q', "Alarm", QStringLiteral("Požár v serverovně"), 0x31), 0);
        timer.restart();
        while (server.Messages().size() < 2 && timer.elapsed() < 5000)
            QTest::qWait(20);
        // The 'Q' pattern in the configuration adds "@sms.orvex.test" to the bare number.
        QCOMPARE(server.Envelope(2).value("to").toArray().at(0).toString(), QStringLiteral("604123456@sms.orvex.test"));

        // A recipient the server refuses: accepted, and kept in the spool to be tried again.
        QCOMPARE(mail->SendMail("refuse@orvex.test", 'I', "s", "t", 1), 0);
        // Half a second gives the spool time to try the refused recipient at least once.
        QTest::qWait(500);
        // The refused mail remains in the spool as one file, and no failed file is written for it.
        QCOMPARE(SpoolFiles(Tmp.filePath("spool")).size(), 1);
        QVERIFY(FailedFiles(Tmp.filePath("spool")).isEmpty());
        // A server that is gone: the status mail is accepted and logged at once and
        // arrives when the server is back.
        const quint16 port = server.Port;
        QVERIFY(server.Stop());
        Log.Lines.clear();
        timer.restart();
        mail->SendStatusMail(2);
        // SendStatusMail returns within 500 ms even while the server is down, so the mail is
        // queued and not delivered on the spot.
        QVERIFY(timer.elapsed() < 500);
        QCOMPARE(Log.Lines, QStringList({"Mail|dispecink@orvex.test > Obnovena komunikace s ústřednou"}));
        QVERIFY(OutboxFiles().isEmpty());
        QVERIFY2(server.Start(Tmp.filePath("received"), port), qPrintable(server.Proc.StdErr()));
        timer.restart();
        // The wait is 8 seconds, longer than before, because the spool must retry after the server
        // comes back.
        while (server.Messages().size() < 3 && timer.elapsed() < 8000)
            QTest::qWait(20);
        // Three mails arrive: the first status mail, the SMS and the restored status mail; the
        // refused recipient is not among them.
        QCOMPARE(server.Messages().size(), 3);
        QCOMPARE(server.Envelope(3).value("to").toArray().at(0).toString(), QStringLiteral("dispecink@orvex.test"));
        QCOMPARE(DecodedMail(server.Messages().last()).trimmed(), QStringLiteral("Ústředna\nObnovena komunikace s ústřednou"));
        server.Stop();
    }
};

QTEST_GUILESS_MAIN(TestMail602StatusMail)
#include "test_mail602_statusmail.moc"
