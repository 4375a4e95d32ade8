// The mail agent library delivering through a real SMTP server (aiosmtpd on loopback);
// the mails pass through its spool beside the configuration file.
#include "MailTestSupport.h"
#include "base/Cp1250.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using namespace mailtest;

// One library instance and one server serve every test function in declaration order, so the
// server's message count grows across rows and tests; each test therefore measures against the
// count it saw first.
class TestMailAgentSmtp : public QObject {
    Q_OBJECT

private:
    // Holds the received directory, the outbox, the spool and agentqx.ini for the whole run.
    QTemporaryDir Tmp;
    Agentqx Lib;
    SmtpServer Server;
    QString Config;

    int32_t Send(const QString& address, char type, const QString& subject, const QString& text)
    {
        // Each string is converted to CP1250 bytes and kept alive in a local array, because the
        // library gets only constData pointers into them for the length of the call.
        const QByteArray a = orvex::ToCp1250(address);
        const QByteArray s = orvex::ToCp1250(subject);
        const QByteArray t = orvex::ToCp1250(text);
        return Lib.Send(a.constData(), type, s.constData(), t.constData(), 1);
    }

    // Waits briefly for the server to have stored n messages (it writes them on its own thread).
    bool WaitForMessages(int n)
    {
        QElapsedTimer timer;
        timer.start();
        // Polls every 20 ms for up to 5000 ms; qWait keeps the event loop running meanwhile.
        while (Server.Messages().size() < n && timer.elapsed() < 5000)
            QTest::qWait(20);
        // An exact match is required, so a surplus message fails as well as a missing one.
        return Server.Messages().size() == n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        // The library is loaded before the python check, so a library that cannot load fails the
        // run instead of being skipped.
        QVERIFY2(Lib.Load(), qPrintable(Lib.Lib.errorString()));
        QVERIFY(QDir().mkpath(Tmp.filePath("received")));
        if (PythonWithAiosmtpd().isEmpty())
            QSKIP("python3 with aiosmtpd (Debian package python3-aiosmtpd) is not installed");
        QVERIFY2(Server.Start(Tmp.filePath("received")), qPrintable(Server.Proc.StdErr()));
        AgentqxConfig c;
        c.SmtpHost = "127.0.0.1";
        // The port is known only once the server has started, so the configuration is written
        // after Start.
        c.SmtpPort = Server.Port;
        c.Outbox = Tmp.filePath("outbox");
        Config = Tmp.filePath("agentqx.ini");
        QVERIFY(WriteConfig(Config, c));
        QCOMPARE(Lib.InitWith(Config), 0);
    }

    void cleanupTestCase() { Lib.Done(); }

    void deliversThroughTheServer_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("text");
        QTest::newRow("internet, Czech texts")
            << 'I' << "boss@orvex.test" << "boss@orvex.test" << QStringLiteral("Chyba komunikace s ústřednou")
            << QStringLiteral("Ústředna neodpovídá, zkuste později.");
        // Type 'Q' turns the bare number into an address at sms.orvex.test, as the recipient
        // column expects.
        QTest::newRow("sms pattern") << 'Q' << "604123456" << "604123456@sms.orvex.test" << "Trap"
                                     << "plain ASCII text";
        // Five repeats make a subject long enough to be folded across header lines; decoding must
        // still give it back whole.
        QTest::newRow("long subject folded")
            << 'I' << "it@orvex.test" << "it@orvex.test" << QString(QStringLiteral("Příliš žluťoučký kůň ")).repeated(5).trimmed()
            << QStringLiteral("řádek 1\nřádek 2");
    }

    void deliversThroughTheServer()
    {
        QFETCH(char, type);
        QFETCH(QString, address);
        QFETCH(QString, recipient);
        QFETCH(QString, subject);
        QFETCH(QString, text);
        // The new message is numbered before + 1: with two earlier messages, its envelope is
        // Envelope(3).
        const int before = static_cast<int>(Server.Messages().size());
        QCOMPARE(Send(address, type, subject, text), 0);
        QVERIFY(WaitForMessages(before + 1));
        const QJsonObject envelope = Server.Envelope(before + 1);
        QCOMPARE(envelope.value("from").toString(), QStringLiteral("agent@orvex.test"));
        QCOMPARE(envelope.value("to").toArray().size(), 1);
        QCOMPARE(envelope.value("to").toArray().at(0).toString(), recipient);
        const QString decoded = DecodedMail(Server.Messages().last());
        // The decoded mail carries the subject on its first line and the body after it.
        QCOMPARE(decoded.section(QLatin1Char('\n'), 0, 0), subject);
        // Line breaks in the body come back as CRLF, so the expected text has each \n replaced by
        // \r\n.
        QCOMPARE(decoded.section('\n', 1).trimmed(), QString(text).replace("\n", "\r\n"));
    }

    // The server's refusal comes after the call: the mail is accepted and kept in the spool
    // while the next mail goes out, and arrives once the server takes it.
    void refusedRecipientWaitsInTheSpool()
    {
        const int before = static_cast<int>(Server.Messages().size());
        // Send still returns 0 because the refusal only happens later, during delivery.
        QCOMPARE(Send("refuse-me@orvex.test", 'I', "refused", "t"), 0);
        QCOMPARE(Send("boss@orvex.test", 'I', "after the refused one", "t"), 0);
        QVERIFY(WaitForMessages(before + 1));
        QCOMPARE(Server.Envelope(before + 1).value("to").toArray().at(0).toString(), QStringLiteral("boss@orvex.test"));
        const QStringList waiting = SpoolFiles(Tmp.filePath("spool"));
        QCOMPARE(waiting.size(), 1);
        // The spool file keeps the SMTP envelope, so the waiting mail can be identified by its
        // RCPT TO line.
        QVERIFY(FileBytes(Tmp.filePath("spool/") + waiting.first()).contains("RCPT TO:<refuse-me@orvex.test>"));
        QVERIFY(FailedFiles(Tmp.filePath("spool")).isEmpty());

        // The marker file in the received directory is what lets the refused recipient through,
        // after which the spooled mail is expected to arrive.
        QVERIFY(QFile(Tmp.filePath("received/accept-refused")).open(QIODevice::WriteOnly));
        QVERIFY(WaitForMessages(before + 2));
        QCOMPARE(Server.Envelope(before + 2).value("to").toArray().at(0).toString(), QStringLiteral("refuse-me@orvex.test"));
        QTRY_VERIFY(SpoolFiles(Tmp.filePath("spool")).isEmpty());
    }

    // A server that is gone: the mail waits in the spool and arrives once the server is
    // back on its port; nothing is diverted into the outbox.
    void stoppedServerGetsTheMailWhenBack()
    {
        const int before = static_cast<int>(Server.Messages().size());
        // The port is saved so that the restarted server listens where the configuration points.
        const quint16 port = Server.Port;
        QVERIFY(Server.Stop());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(Send("boss@orvex.test", 'I', "while away", "t"), 0);
        // With no server there, the call must still return within 500 ms rather than wait for a
        // connection.
        QVERIFY(timer.elapsed() < 500);
        QTest::qWait(300);
        QCOMPARE(SpoolFiles(Tmp.filePath("spool")).size(), 1);
        QVERIFY2(Server.Start(Tmp.filePath("received"), port), qPrintable(Server.Proc.StdErr()));
        QVERIFY(WaitForMessages(before + 1));
        QCOMPARE(DecodedMail(Server.Messages().last()).section(QLatin1Char('\n'), 0, 0), QStringLiteral("while away"));
        QTRY_VERIFY(SpoolFiles(Tmp.filePath("spool")).isEmpty());
        // The outbox must hold no .eml file: the mail went only through the spool.
        QCOMPARE(QDir(Tmp.filePath("outbox")).entryList({"*.eml"}, QDir::Files).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestMailAgentSmtp)
#include "test_mailagent_smtp.moc"
