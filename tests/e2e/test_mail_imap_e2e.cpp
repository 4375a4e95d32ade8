// The real agent and mail library with mailboxes on a real IMAP server (Dovecot, started
// by the test) and a Maildir beside them, on the exchange simulator: the exchange's
// counters follow what a mail client does in the folders, an outage is logged once per
// mailbox and mended by itself, and a server that never answers holds nothing up.
#include "DovecotServer.h"
#include "MailTestSupport.h"
#include "Processes.h"
#include "SilentServer.h"
#include "SteadyReads.h"
#include "TcpClient.h"

#include <QRandomGenerator>
#include <QTest>
#include <QUrl>

#include <algorithm>

using namespace orvex::test;
using namespace mailtest;

namespace {

QString FolderUrl(quint16 port, const QString& folder)
{
    return QStringLiteral("imap://127.0.0.1:%1/%2").arg(port).arg(QString::fromUtf8(QUrl::toPercentEncoding(folder)));
}

struct ImapSetup {
    QTemporaryDir tmp;
    DovecotServer dovecot;
    Simulator sim;
    Agent agent;
    quint16 ipPort = FreePort();

    QString path(const QString& name) const { return tmp.filePath(name); }
    ImapClient client() const { return ImapClient(dovecot.ImapPort, QStringLiteral("agent"), QStringLiteral("secret")); }

    // The library's configuration: [imap] as given (short test intervals unless said
    // otherwise), then the mailboxes ("name|line|imap=URL" or "name|line|maildir=DIR",
    // further keys after more bars).
    bool writeLibraryConfig(const QStringList& boxes, const QStringList& imapKeys = {})
    {
        QString text = "[outbox]\ndir=" + path("outbox") + "\n\n[types]\nI=%s\n\n[imap]\nuser=agent\npassword=secret\ntls=0\n";
        if (imapKeys.filter(QRegularExpression("^poll=")).isEmpty())
            text += "poll=0.2\n";
        if (imapKeys.filter(QRegularExpression("^timeout=")).isEmpty())
            text += "timeout=3\n";
        text += imapKeys.join('\n') + "\n";
        int n = 0;
        for (const QString& box : boxes) {
            const QStringList parts = box.split('|');
            text += QStringLiteral("\n[mailbox%1]\nname=%2\nline=%3\n").arg(++n).arg(parts[0], parts[1]);
            for (const QString& key : parts.mid(2))
                text += key + "\n";
        }
        QFile f(path("agentqx.ini"));
        return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) > 0;
    }

    bool startAgent(const QStringList& keys = {})
    {
        if (!sim.Start()) {
            ShowOutput("simulator", sim);
            return false;
        }
        const QStringList base{"M602/CestaKeKonfiguraciMail602=" + path("agentqx.ini"),
                               "M602/CestaKPracovnimuAdresari=" + tmp.path(), "Timer/MSGInterval=150"};
        const bool ready = agent.Start(TestIni(sim.Device(), ipPort, base + keys))
                           && agent.WaitFor("-OK- Inicializace Mail602", 10000) >= 0
                           && agent.WaitFor("Načtena čísla linek", 10000) >= 0;
        if (!ready)
            ShowOutput("agent", agent);
        return ready;
    }

    // The counters the agent last wrote, "sms voice fax fourth" of lines 21 to 24 in hex.
    QString counters()
    {
        const int from = sim.Lines().size();
        sim.Send("status");
        const int i = sim.WaitFor("STATE ", 3000, from);
        return i < 0 ? QString() : sim.Lines().at(i).section("counters=", 1).section(' ', 0, 0);
    }

    bool waitCounters(const QString& expected, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (counters() == expected)
                return true;
            agent.Pump(50);
        }
        qWarning("counters %s, expected %s", qPrintable(counters()), qPrintable(expected));
        return false;
    }
};

// The voice counter of line 21 in a messages frame the simulator received ("RX 05 01 11 00
// sms voice fax fourth ..."), or -1 for any other frame.
int VoiceOfLine21(const QString& rxLine)
{
    const QStringList bytes = rxLine.mid(3).split(' ', Qt::SkipEmptyParts);
    if (bytes.size() < 8 || bytes[1] != "01" || bytes[2] != "11" || bytes[3] != "00")
        return -1;
    return bytes[5].toInt(nullptr, 16);
}

}  // namespace

class MailImapE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!DovecotServer::Installed())
            QSKIP("Dovecot (Debian package dovecot-imapd) is not installed; scripts/deps.sh installs it");
    }

    // A folder with a UTF-8 name and a Maildir side by side: full read at start, then
    // new, seen, deleted and expunged; the shutdown zeroes everything.
    void countersFollowTheFolder()
    {
        ImapSetup s;
        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        const QString folder = QStringLiteral("Hlasová schránka");
        ImapClient client = s.client();
        QVERIFY2(client.Create(folder), qPrintable(client.Error));
        const quint32 voice1 = client.Append(folder, "voice");
        QVERIFY(voice1 && client.Append(folder, "voice"));
        const quint32 fax = client.Append(folder, "fax");
        const quint32 read = client.Append(folder, "text");
        QVERIFY(fax && read && client.Flag(folder, read, "+\\Seen"));
        const QString maildir = s.path("sklad");
        QVERIFY(MakeMaildir(maildir) && DropMessage(maildir, "t1", "text"));
        AgeMaildir(maildir);
        QVERIFY(s.writeLibraryConfig({"Recepce|21|imap=" + FolderUrl(s.dovecot.ImapPort, folder),
                                      "Sklad|22|maildir=" + maildir}));
        QVERIFY(s.startAgent());

        // Lines 21 to 24, each sms voice fax fourth.
        QVERIFY(s.waitCounters("00020100" "01000000" "00000000" "00000000"));
        QVERIFY(client.Append(folder, "voice"));
        QVERIFY(s.waitCounters("00030100" "01000000" "00000000" "00000000"));
        QVERIFY(client.Flag(folder, voice1, "+\\Seen"));
        QVERIFY(s.waitCounters("00020100" "01000000" "00000000" "00000000"));
        QVERIFY(client.Flag(folder, fax, "+\\Deleted") && client.Expunge(folder));
        QVERIFY(s.waitCounters("00020000" "01000000" "00000000" "00000000"));
        QVERIFY(client.Append(folder, "text"));
        QVERIFY(s.waitCounters("01020000" "01000000" "00000000" "00000000"));
        QCOMPARE(s.agent.Count("!Err"), 0);
        QVERIFY(s.agent.Terminate());
        s.agent.Pump(200);
        QCOMPARE(s.counters(), QString("00000000000000000000000000000000"));
        // The library read the folder without marking anything seen.
        QCOMPARE(client.Search(folder, "UNSEEN").size(), 3);
    }

    // The server goes away: one "602 Chyba při synchro 2011" per IMAP mailbox, none more
    // while it lasts although the Maildir changes and is read meanwhile; the IMAP lines
    // keep their counters. Back, the counters are right again without help.
    void outageIsLoggedOnceAndMendsItself()
    {
        ImapSetup s;
        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        ImapClient client = s.client();
        QVERIFY(client.Create("a") && client.Create("b"));
        QVERIFY(client.Append("a", "voice") && client.Append("b", "fax"));
        const QString maildir = s.path("dvur");
        QVERIFY(MakeMaildir(maildir));
        QVERIFY(s.writeLibraryConfig({"Recepce|21|imap=" + FolderUrl(s.dovecot.ImapPort, "a"),
                                      "Sklad|22|imap=" + FolderUrl(s.dovecot.ImapPort, "b"),
                                      "Dvur|23|maildir=" + maildir}));
        QVERIFY(s.startAgent());
        QVERIFY(s.waitCounters("00010000" "00000100" "00000000" "00000000"));

        QVERIFY2(s.dovecot.Stop(), qPrintable(s.dovecot.Error));
        const QString error = QStringLiteral("!Err 602 Chyba při synchro %1").arg(agentqx::ErrMailServer);
        QVERIFY(s.agent.WaitFor(error, 10000) >= 0);
        s.agent.Pump(1000);
        QCOMPARE(s.agent.Count(error), 2);
        QCOMPARE(s.agent.Count(error + " Recepce Tel:21"), 1);
        QCOMPARE(s.agent.Count(error + " Sklad Tel:22"), 1);
        for (int i = 0; i < 3; ++i) {
            QVERIFY(DropMessage(maildir, QStringLiteral("m%1").arg(i), "text"));
            AgeMaildir(maildir);
            const QString sms = QStringLiteral("%1").arg(i + 1, 2, 16, QLatin1Char('0'));
            QVERIFY(s.waitCounters("00010000" "00000100" + sms + "000000" "00000000"));
        }
        s.agent.Pump(1000);
        QCOMPARE(s.agent.Count(error), 2);

        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        QVERIFY(client.Append("a", "voice") && client.Append("b", "text"));
        QVERIFY(s.waitCounters("00020000" "01000100" "03000000" "00000000"));
        QCOMPARE(s.agent.Count(error), 2);
        QCOMPARE(s.agent.Count("!Err"), 2);
    }

    // A refused login and a server that takes the connection and never answers: each
    // logged once, the good mailbox beside them counted, and the agent answers its clients
    // at once all along and stops at once.
    void refusedAndSilentServersHoldNothingUp()
    {
        ImapSetup s;
        SilentServer silent;
        QVERIFY(silent.Port != 0);
        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        ImapClient client = s.client();
        QVERIFY(client.Append("INBOX", "fax"));
        QVERIFY(s.writeLibraryConfig({"Recepce|21|imap=" + FolderUrl(s.dovecot.ImapPort, "INBOX") + "|password=wrong",
                                      "Sklad|22|imap=" + FolderUrl(silent.Port, "INBOX"),
                                      "Dvur|23|imap=" + FolderUrl(s.dovecot.ImapPort, "INBOX")},
                                     {"timeout=3"}));
        QVERIFY(s.startAgent());
        TcpClient tcp;
        QVERIFY(tcp.Connect(s.ipPort));
        SteadyReads reads(tcp, s.agent);
        QElapsedTimer run;
        run.start();
        while (run.elapsed() < 6000)
            reads.Next();
        qInfo("%d of %d client reads answered, the slowest after %lld ms", reads.Answered, reads.Asked, reads.WorstMs);
        QCOMPARE(reads.Answered, reads.Asked);
        QVERIFY2(reads.WorstMs < 1000, qPrintable(QString::number(reads.WorstMs)));
        QVERIFY(s.waitCounters("00000000" "00000000" "00000100" "00000000"));
        QCOMPARE(s.agent.Count(QStringLiteral("!Err 602 Chyba při synchro %1 Recepce Tel:21").arg(agentqx::ErrMailLogin)), 1);
        QCOMPARE(s.agent.Count(QStringLiteral("!Err 602 Chyba při synchro %1 Sklad Tel:22").arg(agentqx::ErrMailServer)), 1);
        QCOMPARE(s.agent.Count("!Err"), 2);

        QElapsedTimer stop;
        stop.start();
        QVERIFY(s.agent.Terminate());
        qInfo("the agent stopped %lld ms after SIGTERM", stop.elapsed());
        QVERIFY2(stop.elapsed() < 3000, qPrintable(QString::number(stop.elapsed())));
    }

    // Dovecot offers IDLE: a new message reaches the exchange's counter within 2 s, though
    // the library looks at the folder only every minute and the agent's mailbox poll comes
    // every 11 s; a quiet folder sends the exchange no messages frame at all.
    void idleBringsNewMessagesAtOnce()
    {
        ImapSetup s;
        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        ImapClient client = s.client();
        QVERIFY(client.Append("INBOX", "voice"));
        QVERIFY(s.writeLibraryConfig({"Recepce|21|imap=" + FolderUrl(s.dovecot.ImapPort, "INBOX")},
                                     {"poll=60", "timeout=10"}));
        QVERIFY(s.startAgent({"Timer/MSGInterval=11000"}));
        QVERIFY(s.waitCounters("00010000" "00000000" "00000000" "00000000", 30000));

        const auto framesSince = [&](int from) {
            int frames = 0;
            const QStringList lines = s.sim.Lines();
            for (int i = from; i < lines.size(); ++i)
                frames += lines[i].startsWith("RX ") && VoiceOfLine21(lines[i]) >= 0 ? 1 : 0;
            return frames;
        };
        int from = s.sim.Lines().size();
        s.sim.Pump(3000);
        QCOMPARE(framesSince(from), 0);

        for (int n = 2; n <= 4; ++n) {
            QVERIFY(client.Append("INBOX", "voice"));
            QElapsedTimer t;
            t.start();
            from = s.sim.Lines().size();
            bool seen = false;
            while (!seen && t.elapsed() < 10000) {
                s.sim.Pump(2);
                const QStringList lines = s.sim.Lines();
                for (; from < lines.size() && !seen; ++from)
                    seen = lines[from].startsWith("RX ") && VoiceOfLine21(lines[from]) == n;
            }
            qInfo("APPEND to the messages frame that counts it: %lld ms", t.elapsed());
            QVERIFY2(seen && t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        }
        from = s.sim.Lines().size();
        s.sim.Pump(3000);
        QCOMPARE(framesSince(from), 0);
        QCOMPARE(s.agent.Count("!Err"), 0);
    }

    // For the record, run by hand (ORVEX_IMAP_MEASURE=1, and QTEST_FUNCTION_TIMEOUT=1800000
    // for the default poll's eight minutes or so): the time from an APPEND (the
    // server has the message) to the first messages frame the exchange receives that
    // counts it, 20 times, for the library's default poll and for poll=1, with the agent's
    // default MSGInterval (11000 ms) and with 1000 ms, on a server that does not offer IDLE;
    // and with IDLE, for a poll of a minute.
    void measureAppendToCounter_data()
    {
        QTest::addColumn<QString>("poll");
        QTest::addColumn<int>("msgInterval");
        QTest::addColumn<bool>("idle");
        QTest::newRow("no IDLE, poll 10 s (default), MSGInterval 11000") << "10" << 11000 << false;
        QTest::newRow("no IDLE, poll 1 s, MSGInterval 11000") << "1" << 11000 << false;
        QTest::newRow("no IDLE, poll 1 s, MSGInterval 1000") << "1" << 1000 << false;
        QTest::newRow("IDLE, poll 60 s, MSGInterval 11000") << "60" << 11000 << true;
    }

    void measureAppendToCounter()
    {
        if (qEnvironmentVariableIsEmpty("ORVEX_IMAP_MEASURE"))
            QSKIP("a measurement of minutes: run with ORVEX_IMAP_MEASURE=1 QTEST_FUNCTION_TIMEOUT=1800000");
        QFETCH(QString, poll);
        QFETCH(int, msgInterval);
        QFETCH(bool, idle);
        ImapSetup s;
        if (!idle)
            s.dovecot.ExtraConfig = QStringLiteral("imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID ENABLE");
        QVERIFY2(s.dovecot.Start(), qPrintable(s.dovecot.Error));
        QVERIFY(s.writeLibraryConfig({"Recepce|21|imap=" + FolderUrl(s.dovecot.ImapPort, "INBOX")},
                                     {"poll=" + poll, "timeout=10"}));
        QVERIFY(s.startAgent({"Timer/MSGInterval=" + QString::number(msgInterval)}));
        ImapClient client = s.client();
        QList<double> delays;
        for (int n = 1; n <= 20; ++n) {
            // A pause as long as the longer interval: each message arrives at a random point of
            // both cycles (the next one starts right after a messages frame, in step with
            // the agent's poll, which a short pause would keep).
            s.agent.Pump(QRandomGenerator::global()->bounded(std::max(msgInterval, int(std::min(poll.toDouble(), 10.0) * 1000))));
            QVERIFY(client.Append("INBOX", "voice"));
            QElapsedTimer t;
            t.start();
            int from = s.sim.Lines().size();
            bool seen = false;
            while (!seen && t.elapsed() < 60000) {
                s.sim.Pump(2);
                const QStringList lines = s.sim.Lines();
                for (; from < lines.size() && !seen; ++from)
                    seen = lines[from].startsWith("RX ") && VoiceOfLine21(lines[from]) == n;
            }
            QVERIFY2(seen, qPrintable(QString::number(n)));
            delays << t.elapsed() / 1000.0;
        }
        std::sort(delays.begin(), delays.end());
        qInfo("APPEND to 'M' frame, %s, poll %s s, MSGInterval %d ms: median %.2f s, min %.2f s, max %.2f s (20 messages)",
              idle ? "IDLE" : "no IDLE", qPrintable(poll), msgInterval, (delays[9] + delays[10]) / 2, delays.first(), delays.last());
    }
};

QTEST_GUILESS_MAIN(MailImapE2E)
#include "test_mail_imap_e2e.moc"
