// The real agent with the real mail agent library, the exchange simulator, Maildirs on disk
// and a real SMTP server on loopback (or one that never answers).
#include "MailTestSupport.h"
#include "Processes.h"
#include "SteadyReads.h"
#include "TcpClient.h"

#include <QJsonArray>
#include <QTest>

using namespace orvex::test;
using namespace mailtest;

namespace {

struct MailSetup {
    QTemporaryDir tmp;
    Simulator sim;
    Agent agent;
    SmtpServer smtp;
    AgentqxConfig lib;
    // Zero means startSmtp lets the server choose its port; once a port is set, a restarted server
    // listens on that same port, where the library is already configured to look.
    quint16 smtpPort = 0;           // 0: the port the first startSmtp gets
    quint16 ipPort = FreePort();

    QString path(const QString& name) const { return tmp.filePath(name); }
    QString spool() const { return path("spool"); }

    bool startSmtp()
    {
        if (!QDir().mkpath(path("smtp")) || !smtp.Start(path("smtp"), smtpPort))
            return false;
        // Keeping the server's port means a later startAgent writes the same port into the library
        // configuration, and a later startSmtp listens there again.
        smtpPort = smtp.Port;
        return true;
    }

    // Starts the agent (again, after a stop) on the running simulator.
    bool startAgent(const QStringList& keys = {})
    {
        lib.SmtpHost = "127.0.0.1";
        // If no server has been started yet, a free port is fixed here and kept, so a server
        // started afterwards appears where the library is already pointed.
        lib.SmtpPort = smtpPort ? smtpPort : (smtpPort = FreePort());
        if (!WriteConfig(path("agentqx.ini"), lib))
            return false;
        // The simulator is started only when it is not running, so starting the agent again after
        // Terminate reuses the same exchange and whatever traps or counters it holds.
        if (sim.Process().state() == QProcess::NotRunning && !sim.Start())
            return false;
        const QStringList base{"M602/CestaKeKonfiguraciMail602=" + path("agentqx.ini"),
                               "M602/CestaKPracovnimuAdresari=" + tmp.path(),
                               "Trapy/AdresaPrijemce=operator@orvex.test",
                               "Trapy/TypAdresyPrijemce=I",
                               "Trapy/Subject=Ústředna",
                               "Timer/TrapInterval=100",
                               "Timer/MSGInterval=150"};
        // Both waits look only at lines after this mark, so a restarted agent is not taken as
        // ready because of lines from its earlier run.
        const int from = agent.Lines().size();
        if (!agent.Start(TestIni(sim.Device(), ipPort, base + keys)))
            return false;
        return agent.WaitFor("-OK- Inicializace Mail602", 10000, from) >= 0
               && agent.WaitFor("Načtena čísla linek", 10000, from) >= 0;
    }

    // The simulator's state line: "STATE counters=... traps=... ..."
    QString simState()
    {
        // Marking before sending keeps an earlier STATE line from being taken; if no reply comes
        // within 3 s, the result is empty, so every contains() check on it fails.
        const int from = sim.Lines().size();
        sim.Send("status");
        const int i = sim.WaitFor("STATE ", 3000, from);
        return i < 0 ? QString() : sim.Lines().at(i);
    }

    // Pumps the agent in 50 ms steps until at least n messages have arrived or ms has passed;
    // extra messages still count as success, so callers compare the exact count afterwards.
    bool waitMessages(int n, int ms = 8000)
    {
        QElapsedTimer t;
        t.start();
        while (smtp.Messages().size() < n && t.elapsed() < ms)
            agent.Pump(50);
        return smtp.Messages().size() >= n;
    }
};

// Returns the first address in the "to" list of the envelope; callers pass 1 for the first message
// received.
QString recipient(const SmtpServer& s, int n)
{
    return s.Envelope(n).value("to").toArray().at(0).toString();
}

}  // namespace

class MailE2E : public QObject {
    Q_OBJECT
private slots:
    void trapIsMailedThenCleared();
    void trapRefusedAtOnceStaysInTheExchange();
    void trapWhileServerDownIsMailedOnceAfterRestart();
    void clientsAreServedWhileTheMailServerIsSilent();
    void statusMailsOnLossAndRestore();
    void mailboxCountersFollowMaildirs();
};

void MailE2E::trapIsMailedThenCleared()
{
    MailSetup s;
    QVERIFY(s.startSmtp());
    QVERIFY(s.startAgent());
    // The simulator keeps the trap as pending until the agent clears it; "traps=-" in its state
    // line shows it has been cleared.
    QVERIFY(s.sim.Command("trap 2 Q 605111222\\nPorucha linky\\nLinka 21 nemá oznamovací tón"));
    QVERIFY(s.waitMessages(1));
    QCOMPARE(recipient(s.smtp, 1), QString("605111222@sms.orvex.test"));
    QCOMPARE(DecodedMail(s.smtp.Messages().at(0)).trimmed(), QString("Porucha linky\nLinka 21 nemá oznamovací tón"));
    QVERIFY(s.agent.WaitFor(">602 Mail: Porucha linky to 605111222", 3000) >= 0);
    QVERIFY(s.agent.WaitFor("<COM TRAP: SMS to 605111222", 100) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(s.simState().contains("traps=-"), 5000);
    s.agent.Pump(500);
    // After the 500 ms pause there is still one message, so the trap was mailed only once and was
    // not read again.
    QCOMPARE(s.smtp.Messages().size(), 1);  // cleared: not mailed twice
}

void MailE2E::trapRefusedAtOnceStaysInTheExchange()
{
    MailSetup s;
    QVERIFY(s.startSmtp());
    QVERIFY(s.startAgent());
    // No address pattern for ZModem in the library's configuration.
    QVERIFY(s.sim.Command("trap 1 Z modem\\nUpozornění\\nText"));
    // Agent log lines begin with a token of non-blanks and then two spaces; the error must carry
    // 2007 and the trap's subject and recipient.
    QVERIFY(s.agent.WaitForMatch(QRegularExpression("^\\S+  !Err .*2007.*Upozornění to modem"), 8000) >= 0);
    QCOMPARE(s.agent.Count(">602 Mail: Upozornění"), 0);
    s.agent.Pump(500);
    // The refused trap is not cleared in the exchange and leaves nothing in the spool.
    QVERIFY(s.simState().contains("traps=1"));
    QVERIFY(SpoolFiles(s.spool()).isEmpty());
    QCOMPARE(s.smtp.Messages().size(), 0);
}

void MailE2E::trapWhileServerDownIsMailedOnceAfterRestart()
{
    MailSetup s;
    // The port is reserved but no server listens on it, so the library can only spool the mail.
    s.smtpPort = FreePort();  // nothing listens there yet
    QVERIFY(s.startAgent());
    QVERIFY(s.sim.Command("trap 1 I someone@orvex.test\\nUpozornění\\nText"));
    // Accepted into the spool: reported, and cleared in the exchange.
    QVERIFY(s.agent.WaitFor(">602 Mail: Upozornění to someone@orvex.test", 8000) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(s.simState().contains("traps=-"), 5000);
    QCOMPARE(SpoolFiles(s.spool()).size(), 1);

    // Stopped while the server is still away; the mail stays.
    QVERIFY(s.agent.Terminate());
    QCOMPARE(SpoolFiles(s.spool()).size(), 1);

    // The agent starts before the server on the fixed port; the spooled mail must go out once the
    // server appears, and be sent only once.
    QVERIFY(s.startAgent());
    QVERIFY(s.startSmtp());
    QVERIFY(s.waitMessages(1, 10000));
    QCOMPARE(recipient(s.smtp, 1), QString("someone@orvex.test"));
    QCOMPARE(DecodedMail(s.smtp.Messages().at(0)).trimmed(), QString("Upozornění\nText"));
    s.agent.Pump(2000);
    QCOMPARE(s.smtp.Messages().size(), 1);
    QVERIFY(SpoolFiles(s.spool()).isEmpty());
    QCOMPARE(s.agent.Count(">602 Mail: Upozornění"), 1);  // read once, over both runs
}

void MailE2E::clientsAreServedWhileTheMailServerIsSilent()
{
    MailSetup s;
    BadSmtpServer silent;
    QVERIFY(silent.Listen());
    s.smtpPort = silent.Port();
    QVERIFY(s.startAgent());
    TcpClient client;
    QVERIFY(client.Connect(s.ipPort));

    // Reads of groups records, some from the cache and some through the exchange, while
    // a TRAP goes to the mail server that never answers (one attempt lasts the library's
    // 5 s time-out).
    SteadyReads reads(client, s.agent);
    QElapsedTimer run;
    run.start();
    qint64 trapAt = -1;
    // Reads run for 7 s and the trap is sent once, after 500 ms; trapAt serves only to make sure
    // it is sent once.
    while (run.elapsed() < 7000) {
        if (trapAt < 0 && run.elapsed() > 500) {
            QVERIFY(s.sim.Command("trap 2 Q 605111222\\nPorucha linky\\nLinka 21 bez tónu"));
            trapAt = run.elapsed();
        }
        reads.Next();
    }
    qInfo("%d of %d client reads answered while the mail server was silent, the slowest after %lld ms", reads.Answered,
          reads.Asked, reads.WorstMs);
    QCOMPARE(reads.Answered, reads.Asked);
    // One attempt to reach the silent server lasts 5 s, so a slowest read under 1 s shows that
    // mailing does not hold up the answers to clients.
    QVERIFY2(reads.WorstMs < 1000, qPrintable(QString::number(reads.WorstMs)));
    QVERIFY(s.agent.Count(">602 Mail: Porucha linky to 605111222") == 1);
    QVERIFY(silent.Connections >= 1);  // the library did try the server meanwhile
    QTRY_VERIFY_WITH_TIMEOUT(s.simState().contains("traps=-"), 5000);
    // The mail the silent server never took stays in the spool, and it is still there after the
    // agent stops.
    QCOMPARE(SpoolFiles(s.spool()).size(), 1);

    QElapsedTimer stop;
    stop.start();
    QVERIFY(s.agent.Terminate());
    qInfo("the agent stopped %lld ms after SIGTERM", stop.elapsed());
    QCOMPARE(SpoolFiles(s.spool()).size(), 1);
}

void MailE2E::statusMailsOnLossAndRestore()
{
    MailSetup s;
    QVERIFY(s.startSmtp());
    // The loss text is switched off by leaving it empty; the restore text is sent.
    QVERIFY(s.startAgent({"Trapy/ZpravaComOff=", "Trapy/ZpravaComOn=Spojení s ústřednou obnoveno"}));
    // With the simulator silenced, the agent must report the exchange unreachable within 20 s; the
    // empty loss text means no mail and no Mail line in the log.
    QVERIFY(s.sim.Command("silent on"));
    QVERIFY(s.agent.WaitFor("!Err Ústředna není dostupná", 20000) >= 0);
    s.agent.Pump(500);
    QCOMPARE(s.smtp.Messages().size(), 0);
    QCOMPARE(s.agent.Count("  Mail "), 0);
    QVERIFY(s.sim.Command("silent off"));
    QVERIFY(s.agent.WaitFor("-OK- Obnova komunikace s ústřednou", 10000) >= 0);
    // Only the restore text is mailed, to the operator address, with the configured subject as its
    // first line.
    QVERIFY(s.waitMessages(1));
    QCOMPARE(recipient(s.smtp, 1), QString("operator@orvex.test"));
    QCOMPARE(DecodedMail(s.smtp.Messages().at(0)).trimmed(), QString("Ústředna\nSpojení s ústřednou obnoveno"));
    QVERIFY(s.agent.WaitFor("Mail operator@orvex.test > Spojení s ústřednou obnoveno", 3000) >= 0);
    s.agent.Pump(500);
    QCOMPARE(s.smtp.Messages().size(), 1);
}

void MailE2E::mailboxCountersFollowMaildirs()
{
    MailSetup s;
    const QString box21 = s.path("box21"), box22 = s.path("box22");
    QVERIFY(MakeMaildir(box21) && MakeMaildir(box22));
    for (int i = 0; i < 3; ++i)
        QVERIFY(DropMessage(box21, QString("sms%1").arg(i), QString()));
    QVERIFY(DropMessage(box21, "voice1", "voice"));
    QVERIFY(DropMessage(box21, "fax1", "fax"));
    for (int i = 0; i < 300; ++i)
        QVERIFY(DropMessage(box22, QString("m%1").arg(i), "text"));
    AgeMaildir(box21);
    AgeMaildir(box22);
    s.lib.Boxes = {{"Recepce", "21", box21}, {"Sklad", "22", box22}};
    QVERIFY(s.startSmtp());
    QVERIFY(s.startAgent());
    // Lines 21, 22, 23, 24: counters sms, voice, fax, fourth; 300 wraps to 44 (0x2C).
    const auto counters = [](const char* line21) { return "counters=" + QString(line21) + "2C000000" "00000000" "00000000 "; };
    QTRY_VERIFY2_WITH_TIMEOUT(s.simState().contains(counters("03010100")), qPrintable(s.simState()), 8000);
    QVERIFY(s.agent.Count("<602 Změny ve schránkách") >= 1);
    QVERIFY(MarkSeen(box21, "sms1"));
    QTRY_VERIFY2_WITH_TIMEOUT(s.simState().contains(counters("02010100")), qPrintable(s.simState()), 8000);
    QVERIFY(DropMessage(box21, "fax2", "fax"));
    QTRY_VERIFY2_WITH_TIMEOUT(s.simState().contains(counters("02010200")), qPrintable(s.simState()), 8000);
    // Shutdown zeroes every counter in the exchange.
    QVERIFY(s.agent.Terminate());
    // Pumping gives the simulator time to take in the agent's last frames before its state is
    // queried.
    s.agent.Pump(200);
    QVERIFY2(s.simState().contains("counters=00000000000000000000000000000000 "), qPrintable(s.simState()));
}

QTEST_GUILESS_MAIN(MailE2E)
#include "test_mail_e2e.moc"
