// The mail agent library reading mailboxes from a real IMAP server (Dovecot, started by
// the test with its own configuration), loaded from its built .so: the change lists, the
// outages and their codes, TLS, what a quiet look costs, and entry points that never wait
// for the server. Then the agent's mailbox synchronisation on top of it: the counters,
// and an outage reported once per mailbox.
#include "ChangeListCopy.h"
#include "DovecotServer.h"
#include "LineCounters.h"
#include "MailTestSupport.h"
#include "SilentServer.h"
#include "StderrCapture.h"
#include "link/Data.h"
#include "mail/Mail602.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

using namespace mailtest;
using orvex::test::DovecotServer;
using orvex::test::ImapClient;
using orvex::test::SilentServer;
using orvex::test::StderrCapture;

namespace {

// An IMAP mailbox of the library's configuration: the URL and any keys of its own.
struct ImapBox {
    ImapBox(QString name, QString line, QString url, QStringList keys = {})
        : Name(std::move(name)), Line(std::move(line)), Url(std::move(url)), Keys(std::move(keys))
    {
    }
    QString Name;
    QString Line;
    QString Url;
    QStringList Keys;
};

QString FolderUrl(quint16 port, const QString& folder, bool tls = false)
{
    return QStringLiteral("%1://127.0.0.1:%2/%3")
        .arg(tls ? "imaps" : "imap")
        .arg(port)
        .arg(QString::fromUtf8(QUrl::toPercentEncoding(folder)));
}

// The agent's mailbox synchronisation over the library's configuration, for lines 21, 22
// and 23 of the exchange; the per-mailbox lines are not logged.
struct AgentMailboxes {
    explicit AgentMailboxes(const QString& config)
    {
        for (int i = 0; i < 3; ++i)
            qstrcpy(Pbx.Lines[i].Number, QByteArray::number(21 + i).constData());
        Pbx.LineCount = 3;
        Mail.ConfigPath = config;
        Mail.InitCommunication();
    }
    Counters Line(int i) const { return LineCounters(Pbx, i); }
    // Polls the mailboxes until the condition holds (false after 15 s).
    bool PollUntil(const std::function<bool()>& condition)
    {
        return WaitUntil([&] {
            Mail.ReadMailboxChanges();
            return condition();
        });
    }

    orvex::TData Pbx;
    CollectingLog Log;
    const bool Extent = false;
    orvex::TMail602 Mail{Pbx, Log, Extent, LibraryFile("agentqx")};
};

}  // namespace

class TestMailAgentImap : public QObject {
    Q_OBJECT

private:
    QTemporaryDir Tmp;
    DovecotServer Server;
    Agentqx Lib;
    QString Config;
    QString Root;

    ImapClient Client() const { return ImapClient(Server.ImapPort, QStringLiteral("agent"), QStringLiteral("secret")); }

    // A folder of this test function (and data row) of its own, made empty.
    QString Folder(const QString& name = QStringLiteral("box"))
    {
        QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]"), "-");
        const QString folder = QString::fromLatin1(QTest::currentTestFunction()) + (tag.isEmpty() ? "" : "-" + tag) + "-" + name;
        ImapClient client = Client();
        client.Delete(folder);  // left by an earlier run of the same server: never
        return client.Create(folder) ? folder : QString();
    }

    // The library's configuration with these IMAP mailboxes (and Maildirs); [imap] as given
    // over short test intervals and plain IMAP on loopback.
    bool WriteImapConfig(const QList<ImapBox>& boxes, const QStringList& imapKeys = {},
                         const QList<Mailbox>& maildirs = {})
    {
        QString text =
            QStringLiteral("[outbox]\ndir=%1/outbox\n\n[types]\nI=%s\n\n[imap]\nuser=agent\npassword=secret\n").arg(Root);
        // Short test intervals and plain IMAP on loopback, unless the test says otherwise.
        for (const QString& key : {QStringLiteral("tls=0"), QStringLiteral("poll=0.1"), QStringLiteral("timeout=3")})
            if (!imapKeys.filter(QRegularExpression("^" + key.section('=', 0, 0) + "=")).size())
                text += key + "\n";
        for (const QString& key : imapKeys)
            text += key + "\n";
        int n = 0;
        for (const ImapBox& box : boxes) {
            text += QStringLiteral("\n[mailbox%1]\nname=%2\nline=%3\nimap=%4\n").arg(++n).arg(box.Name, box.Line, box.Url);
            for (const QString& key : box.Keys)
                text += key + "\n";
        }
        for (const Mailbox& box : maildirs)
            text += QStringLiteral("\n[mailbox%1]\nname=%2\nline=%3\nmaildir=%4\n").arg(++n).arg(box.Name, box.Line, box.Maildir);
        QFile f(Config);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text.toUtf8()) > 0;
    }

    // The first full read once every IMAP mailbox has been looked at: until then a
    // mailbox counts as empty, so the read is repeated until count messages are listed.
    QList<ListedBox> FullReadOf(int count)
    {
        QList<ListedBox> boxes;
        WaitUntil([&] {
            boxes = ReadList(Lib, agentqx::ModeAll, false);
            int listed = 0;
            for (const ListedBox& box : boxes)
                for (const ListedGroup& group : box.Groups)
                    listed += group.Count;
            return listed == count;
        });
        agentqx::MailboxRecord* head = nullptr;
        agentqx::ReadRequest request{agentqx::ModeAll, {}};
        Lib.Read(&head, &request);
        boxes = CopyList(head);
        Lib.ConfirmAll(&head);
        return boxes;
    }

    // Waits for the quick test to see a change, then reads the changes and confirms them.
    QList<ListedBox> NextChanges()
    {
        if (!WaitUntil([&] { return Lib.QuickTest() != 0; }))
            qWarning("no change seen");
        return ReadList(Lib, agentqx::ModeChanges);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        QVERIFY2(Lib.Load(), qPrintable(Lib.Lib.errorString()));
        if (!DovecotServer::Installed())
            QSKIP("Dovecot (Debian package dovecot-imapd) is not installed; scripts/deps.sh installs it");
        QVERIFY2(Server.Start({{"agent", "secret"}, {"second", "secret2"}}, true), qPrintable(Server.Error));
    }

    void init()
    {
        Root = Tmp.filePath(QString::fromLatin1(QTest::currentTestFunction()) + "-"
                            + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        QVERIFY(QDir().mkpath(Root));
        Config = Root + "/agentqx.ini";
        if (!Server.Running())
            QVERIFY2(Server.Start(), qPrintable(Server.Error));
    }

    void cleanup()
    {
        Lib.SetDebugLevel(0);
        Lib.Done();
        Server.Freeze(false);
    }

    // The folder's waiting messages by type, as a Maildir's would be: neither seen nor
    // deleted; the type from X-Message-Type; nothing the library does marks them seen.
    void fullReadListsWaitingMessages()
    {
        const QString folder = Folder();
        ImapClient client = Client();
        QStringList steps;
        for (const char* type : {"voice", "voice", "fax", "text", "", "Voice"})
            steps << QStringLiteral("append\t%1\t%2\tm").arg(folder, type);
        QVERIFY2(client.Run(steps), qPrintable(client.Error));
        const quint32 seen = client.Append(folder, "voice");
        const quint32 deleted = client.Append(folder, "fax");
        QVERIFY(client.Flag(folder, seen, "+\\Seen") && client.Flag(folder, deleted, "+\\Deleted"));
        const QList<quint32> unseenBefore = client.Search(folder, "UNSEEN");
        QCOMPARE(unseenBefore.size(), 7);

        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        const QList<ListedBox> boxes = FullReadOf(6);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].Name, QByteArray("Recepce"));
        QCOMPARE(boxes[0].Number, QByteArray("21"));
        QCOMPARE(boxes[0].Status, 0);
        QVERIFY(boxes[0].Find('H') && boxes[0].Find('F') && boxes[0].Find('T'));
        QCOMPARE(boxes[0].Find('H')->Count, 3);
        QCOMPARE(boxes[0].Find('F')->Count, 1);
        QCOMPARE(boxes[0].Find('T')->Count, 2);
        const QSet<uint32_t> ids =
            Ids(boxes[0].Find('H'), 0) + Ids(boxes[0].Find('F'), 0) + Ids(boxes[0].Find('T'), 0);
        QCOMPARE(ids.size(), 6);
        QVERIFY(!ids.contains(0));
        // Read, and still unseen for the mail clients.
        QCOMPARE(client.Search(folder, "UNSEEN"), unseenBefore);
    }

    // Each change a mail client makes reaches the change list once: new, seen, unseen
    // again, deleted, undeleted, expunged; a removal with the identifier it was listed with.
    void changesFollowTheFolder()
    {
        const QString folder = Folder();
        ImapClient client = Client();
        const quint32 first = client.Append(folder, "voice");
        QVERIFY(first != 0);
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        const uint32_t firstId = *Ids(FullReadOf(1)[0].Find('H'), 0).begin();

        struct Step {
            const char* What;
            std::function<bool()> Act;
            char Type;
            int New;
            int Removed;
        };
        quint32 second = 0;
        const QList<Step> steps = {
            {"a fax arrives", [&] { return (second = client.Append(folder, "fax")) != 0; }, 'F', 1, 0},
            {"the voice message is read", [&] { return client.Flag(folder, first, "+\\Seen"); }, 'H', 0, 1},
            {"and marked unread again", [&] { return client.Flag(folder, first, "-\\Seen"); }, 'H', 1, 0},
            {"the fax is deleted", [&] { return client.Flag(folder, second, "+\\Deleted"); }, 'F', 0, 1},
            {"and undeleted", [&] { return client.Flag(folder, second, "-\\Deleted"); }, 'F', 1, 0},
            {"deleted and expunged", [&] { return client.Flag(folder, second, "+\\Deleted") && client.Expunge(folder); },
             'F', 0, 1},
            {"a text message arrives", [&] { return client.Append(folder, "text") != 0; }, 'T', 1, 0},
        };
        for (const Step& step : steps) {
            QVERIFY2(step.Act(), step.What);
            const QList<ListedBox> changes = NextChanges();
            QCOMPARE(changes.size(), 1);
            QVERIFY2(changes[0].Groups.size() == 1, step.What);
            const ListedGroup* group = changes[0].Find(step.Type);
            QVERIFY2(group, step.What);
            QCOMPARE(Ids(group, 0).size(), step.New);
            QCOMPARE(Ids(group, agentqx::FlagRemoved).size(), step.Removed);
            if (QByteArray(step.What) == "the voice message is read")
                QCOMPARE(Ids(group, agentqx::FlagRemoved), QSet<uint32_t>{firstId});
            // Marked unread again it is the same message: the same identifier.
            if (QByteArray(step.What) == "and marked unread again")
                QCOMPARE(Ids(group, 0), QSet<uint32_t>{firstId});
        }
        // Nothing more to report once confirmed.
        QTest::qWait(400);
        QCOMPARE(Lib.QuickTest(), 0);
    }

    // A quiet folder: the quick test says nothing changed, look after look, and each look
    // costs the server two short commands sent together (one round trip); the message's
    // header is fetched once, by the first look. Counted from the server's raw log.
    void quietLookCostsTwoShortCommands()
    {
        const QString folder = Folder();
        ImapClient client = Client();
        QVERIFY(client.Append(folder, "voice") != 0);
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}, {"poll=0.2"}));
        QCOMPARE(Lib.InitWith(Config), 0);
        QCOMPARE(FullReadOf(1).size(), 1);
        for (int i = 0; i < 8; ++i) {
            QTest::qWait(250);
            QCOMPARE(Lib.QuickTest(), 0);
        }
        QCOMPARE(Lib.Done(), 0);  // the session ends and its raw log is complete
        QStringList commands;
        QVERIFY(WaitUntil([&] {
            for (const QString& log : Server.RawCommands("agent"))
                if (log.contains("EXAMINE \"" + folder + "\""))
                    commands = log.split('\n', Qt::SkipEmptyParts).replaceInStrings("\r", "");
            return !commands.isEmpty();
        }, 5000));
        const QRegularExpression examine("^o\\d+ EXAMINE \"" + QRegularExpression::escape(folder) + "\"$");
        const QRegularExpression search("^o\\d+ UID SEARCH UNSEEN UNDELETED$");
        const QRegularExpression fetch("^o\\d+ UID FETCH 1 \\(UID BODY\\.PEEK\\[HEADER\\.FIELDS \\(X-Message-Type\\)\\]\\)$");
        QVERIFY2(commands.size() >= 3 && examine.match(commands[0]).hasMatch() && search.match(commands[1]).hasMatch()
                     && fetch.match(commands[2]).hasMatch(),
                 qPrintable(commands.mid(0, 3).join(" | ")));
        const QStringList quiet = commands.mid(3);
        for (int i = 0; i < quiet.size(); ++i)
            QVERIFY2((i % 2 == 0 ? examine : search).match(quiet[i]).hasMatch(), qPrintable(quiet[i]));
        const int looks = static_cast<int>(quiet.size() / 2);
        qInfo("%d quiet looks in 2 s, %lld commands: \"%s\" and \"%s\", sent together", looks,
              static_cast<long long>(quiet.size()), qPrintable(quiet.value(0)), qPrintable(quiet.value(1)));
        QVERIFY2(looks >= 5 && looks <= 12, qPrintable(QString::number(looks)));
    }

    // The folder deleted and made again: its UIDs start over, so the mailbox asks for a
    // full read (status 2005) and its new content replaces the old.
    void uidValidityChangeMeansFullRead()
    {
        const QString folder = Folder();
        ImapClient client = Client();
        QVERIFY(client.Append(folder, "voice") && client.Append(folder, "voice"));
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        QCOMPARE(FullReadOf(2)[0].Find('H')->Count, 2);
        const quint32 validity = client.UidValidity(folder);

        QVERIFY(client.Delete(folder) && client.Create(folder));
        QVERIFY(client.Append(folder, "fax") == 1);  // the same UID as the first voice message
        QVERIFY(client.UidValidity(folder) != validity);

        // A look may still show the folder gone (2013); once the new one is seen: 2005,
        // and the mailbox read again in full holds the new folder's message. A look may
        // also come between the folder's creation and the APPEND: that full read is left
        // unconfirmed and made again.
        ListedBox fresh;
        QVERIFY(WaitUntil([&] {
            agentqx::ReadRequest request{agentqx::ModeChanges, {}};
            agentqx::MailboxRecord* head = nullptr;
            if (Lib.QuickTest() == 0 || Lib.Read(&head, &request) != 0 || head->Status != agentqx::SyncError)
                return false;
            agentqx::MailboxRecord* record = head;
            request.Mode = agentqx::ModeAll;
            if (Lib.ReadOne(&record, &request, record) != 0)
                return false;
            fresh = CopyRecord(record);
            if (!fresh.Find('F'))
                return false;
            return Lib.ConfirmOne(&record) == 0 && Lib.ConfirmAll(&head) == 0;
        }));
        QCOMPARE(fresh.Status, 0);
        QCOMPARE(fresh.Groups.size(), 1);
        QCOMPARE(fresh.Find('F')->Count, 1);
        QCOMPARE(Ids(fresh.Find('F'), 0).size(), 1);
        // That is the confirmed state now: nothing more to tell.
        const QList<ListedBox> after = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(after[0].Status, 0);
        QVERIFY(after[0].Groups.isEmpty());
    }

    // Trouble with a mailbox: the folder reports 2005, and reading it again fails with the
    // reason's code while the trouble lasts; the quick test stays quiet meanwhile. Mended,
    // the mailbox is read in full and shows the folder as it is.
    void troubleIsReportedThenReadInFull_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<int>("code");
        QTest::newRow("server stopped") << "stop" << int(agentqx::ErrMailServer);
        QTest::newRow("server frozen mid-session") << "freeze" << int(agentqx::ErrMailServer);
        QTest::newRow("folder deleted") << "delete" << int(agentqx::ErrMailFolder);
    }

    void troubleIsReportedThenReadInFull()
    {
        QFETCH(QString, trouble);
        QFETCH(int, code);
        const QString folder = Folder();
        ImapClient client = Client();
        const quint32 kept = client.Append(folder, "voice");
        QVERIFY(kept != 0);
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        QCOMPARE(FullReadOf(1).size(), 1);

        if (trouble == "stop")
            QVERIFY2(Server.Stop(), qPrintable(Server.Error));
        else if (trouble == "freeze")
            Server.Freeze(true);
        else
            QVERIFY(client.Delete(folder));
        QVERIFY(WaitUntil([&] { return Lib.QuickTest() != 0; }));
        agentqx::ReadRequest request{agentqx::ModeChanges, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        QCOMPARE(head->Status, agentqx::SyncError);
        agentqx::MailboxRecord* record = head;
        request.Mode = agentqx::ModeAll;
        QCOMPARE(Lib.ReadOne(&record, &request, record), code);
        QCOMPARE(record, nullptr);
        QCOMPARE(Lib.ConfirmAll(&head), 0);
        // A lasting trouble is no change, look after look.
        for (int i = 0; i < 6; ++i) {
            QTest::qWait(200);
            QCOMPARE(Lib.QuickTest(), 0);
        }

        if (trouble == "stop")
            QVERIFY2(Server.Start(), qPrintable(Server.Error));
        else if (trouble == "freeze")
            Server.Freeze(false);
        else
            QVERIFY(client.Create(folder));
        QVERIFY(client.Append(folder, "fax") != 0);
        // Read in full once back (a look may come before the new message is there: then
        // the read is left unconfirmed and made again).
        ListedBox full;
        QVERIFY(WaitUntil([&] {
            request.Mode = agentqx::ModeChanges;
            head = nullptr;
            if (Lib.Read(&head, &request) != 0 || head->Status != agentqx::SyncError)
                return false;
            record = head;
            request.Mode = agentqx::ModeAll;
            if (Lib.ReadOne(&record, &request, record) != 0)
                return false;
            full = CopyRecord(record);
            if (!full.Find('F'))
                return false;
            return Lib.ConfirmOne(&record) == 0 && Lib.ConfirmAll(&head) == 0;
        }));
        QCOMPARE(full.Status, 0);
        QCOMPARE(full.Find('F')->Count, 1);
        QCOMPARE(full.Find('H') ? full.Find('H')->Count : 0, trouble == "delete" ? 0 : 1);
        QCOMPARE(ReadList(Lib, agentqx::ModeChanges).value(0).Status, 0);
    }

    void loginRefused()
    {
        const QString folder = Folder();
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder), {"password=wrong"}},
                                 {"Sklad", "22", FolderUrl(Server.ImapPort, folder), {"user=nobody-here"}}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        QVERIFY(WaitUntil([&] {
            const QList<ListedBox> boxes = ReadList(Lib, agentqx::ModeAll, false);
            return boxes.size() == 2 && boxes[0].Status == agentqx::SyncError && boxes[1].Status == agentqx::SyncError;
        }));
        agentqx::ReadRequest request{agentqx::ModeAll, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        for (agentqx::MailboxRecord* box = head; box; box = box->Next) {
            agentqx::MailboxRecord* record = box;
            QCOMPARE(Lib.ReadOne(&record, &request, record), agentqx::ErrMailLogin);
        }
        QCOMPARE(Lib.ConfirmAll(&head), 0);
    }

    // TLS from the start and through STARTTLS; the test server's own certificate is
    // refused unless the check is switched off.
    void tls_data()
    {
        QTest::addColumn<bool>("imaps");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("code");
        QTest::newRow("plain") << false << QStringList{"tls=0"} << 0;
        QTest::newRow("STARTTLS, unchecked") << false << QStringList{"tls=1", "verify=0"} << 0;
        QTest::newRow("STARTTLS is the default") << false << QStringList{"tls=", "verify=0"} << 0;
        QTest::newRow("imaps, unchecked") << true << QStringList{"verify=0"} << 0;
        QTest::newRow("imaps on the plain port's number with tls=2") << false << QStringList{"tls=2", "verify=0"} << 0;
        QTest::newRow("STARTTLS, certificate checked") << false << QStringList{"tls=1", "verify=1"}
                                                       << int(agentqx::ErrMailServer);
        QTest::newRow("imaps, certificate checked") << true << QStringList{"verify=1"} << int(agentqx::ErrMailServer);
        // The server's certificate is its own CA: trusted through cafile=, checked (the
        // name too: it is made out to localhost).
        const QString ca = "cafile=" + Server.Dir() + "/cert.pem";
        QTest::newRow("imaps, checked against cafile") << true << QStringList{"verify=1", ca} << 0;
        QTest::newRow("STARTTLS, checked against cafile") << false << QStringList{"tls=1", "verify=1", ca} << 0;
    }

    void tls()
    {
        QFETCH(bool, imaps);
        QFETCH(QStringList, keys);
        QFETCH(int, code);
        const QString folder = Folder();
        QVERIFY(Client().Append(folder, "fax") != 0);
        const bool tlsPort = imaps || keys.contains("tls=2");
        QString url = FolderUrl(tlsPort ? Server.ImapsPort : Server.ImapPort, folder, imaps);
        if (!keys.filter(QRegularExpression("^cafile=")).isEmpty())
            url.replace("127.0.0.1", "localhost");
        QVERIFY(WriteImapConfig({{"Recepce", "21", url}}, keys));
        QCOMPARE(Lib.InitWith(Config), 0);
        agentqx::ReadRequest request{agentqx::ModeAll, {}};
        if (code == 0) {
            QCOMPARE(FullReadOf(1)[0].Find('F')->Count, 1);
            return;
        }
        QVERIFY(WaitUntil([&] { return ReadList(Lib, agentqx::ModeAll, false).value(0).Status == agentqx::SyncError; }));
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        agentqx::MailboxRecord* record = head;
        QCOMPARE(Lib.ReadOne(&record, &request, record), code);
        QCOMPARE(Lib.ConfirmAll(&head), 0);
    }

    // Folder names in UTF-8, percent-encoded in the URL, reach the server in modified
    // UTF-7 (the test's client encodes them on its own).
    void folderNamesInUtf8_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("Czech") << QStringLiteral("Hlasové zprávy");
        QTest::newRow("ampersand and quote") << QStringLiteral("R&D \"voice\"");
        QTest::newRow("beyond the BMP") << QStringLiteral("Zprávy \U0001F4DE");
    }

    void folderNamesInUtf8()
    {
        QFETCH(QString, name);
        ImapClient client = Client();
        const QString folder = name + " " + QString::number(QDateTime::currentMSecsSinceEpoch() % 100000);
        QVERIFY2(client.Create(folder), qPrintable(client.Error));
        QVERIFY(client.Append(folder, "voice") && client.Append(folder, "fax"));
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)}}));
        QCOMPARE(Lib.InitWith(Config), 0);
        const QList<ListedBox> boxes = FullReadOf(2);
        QCOMPARE(boxes[0].Status, 0);
        QCOMPARE(boxes[0].Find('H')->Count, 1);
        QVERIFY(client.Delete(folder));
    }

    // Whatever the server does, every entry point returns within 50 ms: the server takes
    // the connection and never greets, or a session freezes in the middle of a look.
    void entryPointsNeverWaitForTheServer_data()
    {
        QTest::addColumn<bool>("frozenSession");
        QTest::newRow("silent after connecting") << false;
        QTest::newRow("frozen in a session") << true;
    }

    void entryPointsNeverWaitForTheServer()
    {
        QFETCH(bool, frozenSession);
        SilentServer silent;
        QVERIFY(silent.Port != 0);
        const QString folder = Folder();
        QVERIFY(Client().Append(folder, "voice") != 0);
        const QString maildir = Root + "/maildir";
        QVERIFY(MakeMaildir(maildir) && DropMessage(maildir, "s1", "text"));
        const quint16 port = frozenSession ? Server.ImapPort : silent.Port;
        // A long time-out: no look ends by itself while the calls are timed.
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(port, folder)}}, {"timeout=30"},
                                {{"Sklad", "22", maildir}}));

        QElapsedTimer call;
        qint64 worst = 0;
        QString slowest;
        const auto timed = [&](const char* name, const std::function<void()>& body) {
            call.start();
            body();
            const qint64 us = call.nsecsElapsed() / 1000;
            if (us > worst) {
                worst = us;
                slowest = name;
            }
        };
        timed("InicializaceQXKomunikace", [&] { QCOMPARE(Lib.InitWith(Config), 0); });
        if (frozenSession) {
            QCOMPARE(FullReadOf(2).size(), 2);
            Server.Freeze(true);
            QVERIFY(DropMessage(maildir, "s2", "text"));  // something for the quick test to find
        }
        QTest::qWait(300);  // the look is under way and stuck
        for (int round = 0; round < 3; ++round) {
            int32_t quick = 0;
            timed("RychlyTestZmenVeSchrankach", [&] { quick = Lib.QuickTest(); });
            agentqx::ReadRequest request{round == 0 ? agentqx::ModeAll : agentqx::ModeChanges, {}};
            agentqx::MailboxRecord* head = nullptr;
            timed("NactiZmenyVeSchrankach", [&] { QCOMPARE(Lib.Read(&head, &request), 0); });
            QVERIFY(head);
            if (!frozenSession && round == 0) {
                // Never looked at yet: empty, and no error.
                QCOMPARE(head->Status, 0);
                QCOMPARE(head->FirstGroup, nullptr);
            }
            agentqx::MailboxRecord* record = head;
            request.Mode = agentqx::ModeAll;
            timed("NactiZmenyVeSchrance", [&] { Lib.ReadOne(&record, &request, record); });
            if (record)
                timed("PotvrdPreneseniZmenVeSchrance", [&] { Lib.ConfirmOne(&record); });
            timed("PotvrdPreneseniZmenVeSchrankach", [&] { QCOMPARE(Lib.ConfirmAll(&head), 0); });
            timed("PosliStavovouZpravu", [&] { QCOMPARE(Lib.Send("boss@orvex.test", 'I', "s", "t", 1), 0); });
            QTest::qWait(100);
        }
        timed("ZastavAkci", [&] { QCOMPARE(Lib.Stop(), 0); });
        timed("RychlyTestZmenVeSchrankach after ZastavAkci", [&] { Lib.QuickTest(); });
        QTest::qWait(200);  // the look is stuck again
        timed("DeInicializaceQXKomunikace", [&] { QCOMPARE(Lib.Done(), 0); });
        qInfo("slowest call: %s, %lld us", qPrintable(slowest), worst);
        QVERIFY2(worst < 50000, qPrintable(slowest + ": " + QString::number(worst) + " us"));
    }

    // No password reaches standard error, whatever the debug bits: not the IMAP login
    // (right or refused), not the SMTP one, neither as it is nor in base64.
    void passwordsNeverReachStandardError()
    {
        if (PythonWithAiosmtpd().isEmpty())
            QSKIP("python3 with aiosmtpd (Debian package python3-aiosmtpd) is not installed");
        const QString folder = Folder();
        QVERIFY(Client().Append(folder, "voice") != 0);
        QVERIFY(QDir().mkpath(Root + "/smtp"));
        const QString authLog = Root + "/smtp-auth.log";
        qputenv("ORVEX_TEST_SMTP_AUTH", authLog.toUtf8());
        SmtpServer smtp;
        const bool smtpUp = smtp.Start(Root + "/smtp");
        qunsetenv("ORVEX_TEST_SMTP_AUTH");
        QVERIFY(smtpUp);
        const QByteArray smtpPassword = "Smtp-Pa55word";
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, folder)},
                                 {"Sklad", "22", FolderUrl(Server.ImapPort, folder), {"password=Wr0ng-Pa55word"}},
                                 {"Dvur", "23", FolderUrl(Server.ImapsPort, folder, true), {"verify=0"}}}));
        QFile config(Config);
        QVERIFY(config.open(QIODevice::Append));
        config.write("\n[smtp]\nhost=127.0.0.1\nport=" + QByteArray::number(smtp.Port) + "\nuser=mailer\npassword="
                     + smtpPassword + "\nfrom=agent@orvex.test\n[spool]\ndir=" + QFile::encodeName(Root) + "/spool\n");
        config.close();

        QByteArray err;
        {
            StderrCapture capture(Root + "/stderr.txt");
            Lib.SetDebugLevel(0xFFFFFFFF);
            QCOMPARE(Lib.InitWith(Config), 0);
            FullReadOf(2);
            QCOMPARE(Lib.Send("boss@orvex.test", 'I', "s", "t", 1), 0);
            WaitUntil([&] { return smtp.Messages().size() == 1; });
            QTest::qWait(300);
            Lib.Done();
            err = capture.Finish();
        }
        QCOMPARE(smtp.Messages().size(), 1);
        QVERIFY(FileBytes(authLog).contains(smtpPassword));  // the login really happened
        // The dialogues were traced, the logins included.
        QVERIFY2(err.contains("agentqx imap Recepce > "), err.left(2000).constData());
        QVERIFY2(err.contains("AUTHENTICATE PLAIN ***") || err.contains("LOGIN ***"), err.left(3000).constData());
        QVERIFY2(err.contains("agentqx smtp > AUTH"), err.left(3000).constData());
        for (const QByteArray& user : {QByteArray("agent"), QByteArray("mailer")})
            for (const QByteArray& password : {QByteArray("secret"), QByteArray("Wr0ng-Pa55word"), smtpPassword}) {
                const QList<QByteArray> forms = {password, password.toBase64(),
                                                 ('\0' + user + '\0' + password).toBase64(),
                                                 (user + '\0' + user + '\0' + password).toBase64()};
                for (const QByteArray& form : forms)
                    QVERIFY2(!err.contains(form), form.constData());
            }
    }

    // Two folders, each with UIDs from 1, and a Maildir: every message has an identifier
    // of its own, and the agent's counters keep the lines apart (one identifier for two
    // messages would take a removal off the wrong line).
    void foldersShareUidsNotIdentifiers()
    {
        const QString a = Folder("a"), b = Folder("b");
        ImapClient client = Client();
        QCOMPARE(client.Append(a, "voice"), 1u);
        QCOMPARE(client.Append(b, "text"), 1u);
        QCOMPARE(client.Append(b, "text"), 2u);
        const QString maildir = Root + "/maildir";
        QVERIFY(MakeMaildir(maildir) && DropMessage(maildir, "f1", "fax"));
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, a)},
                                 {"Sklad", "22", FolderUrl(Server.ImapPort, b)}},
                                {}, {{"Dvur", "23", maildir}}));

        AgentMailboxes agent(Config);
        QVERIFY(agent.Mail.Active);
        QVERIFY(agent.PollUntil([&] { return agent.Line(0) == Counters{0, 1, 0} && agent.Line(1) == Counters{2, 0, 0}; }));
        QCOMPARE(agent.Line(2), (Counters{0, 0, 1}));
        QCOMPARE(agent.Mail.KnownMessages.size(), 4);

        QVERIFY(client.Flag(a, 1, "+\\Seen"));
        QVERIFY(agent.PollUntil([&] { return agent.Line(0) == Counters{0, 0, 0}; }));
        QCOMPARE(agent.Line(1), (Counters{2, 0, 0}));
        QVERIFY(client.Flag(b, 1, "+\\Seen"));
        QVERIFY(agent.PollUntil([&] { return agent.Line(1) == Counters{1, 0, 0}; }));
        QCOMPARE(agent.Line(0), (Counters{0, 0, 0}));
        QCOMPARE(agent.Line(2), (Counters{0, 0, 1}));
        QVERIFY(agent.Log.Lines.filter("!Err").isEmpty());
    }

    // The agent's side: an outage logs "602 Chyba při synchro" once per affected mailbox
    // when it starts, not again while it lasts (other mailboxes changing meanwhile), keeps
    // the counters, and the counters are right again once the server is back.
    void outageIsLoggedOncePerMailbox()
    {
        const QString a = Folder("a"), b = Folder("b");
        ImapClient client = Client();
        QVERIFY(client.Append(a, "voice") && client.Append(b, "fax"));
        const QString maildir = Root + "/maildir";
        QVERIFY(MakeMaildir(maildir));
        QVERIFY(WriteImapConfig({{"Recepce", "21", FolderUrl(Server.ImapPort, a)},
                                 {"Sklad", "22", FolderUrl(Server.ImapPort, b)}},
                                {}, {{"Dvur", "23", maildir}}));
        AgentMailboxes agent(Config);
        QVERIFY(agent.PollUntil([&] { return agent.Line(0) == Counters{0, 1, 0} && agent.Line(1) == Counters{0, 0, 1}; }));
        QVERIFY(agent.Log.Lines.isEmpty());

        // Each line names its mailbox.
        const QString recepce = QStringLiteral("!Err|602 Chyba při synchro %1 Recepce Tel:21").arg(agentqx::ErrMailServer);
        const QString sklad = QStringLiteral("!Err|602 Chyba při synchro %1 Sklad Tel:22").arg(agentqx::ErrMailServer);
        for (int outage = 0; outage < 2; ++outage) {
            QVERIFY2(Server.Stop(), qPrintable(Server.Error));
            QVERIFY(agent.PollUntil([&] { return agent.Log.Count(recepce) == outage + 1 && agent.Log.Count(sklad) == outage + 1; }));
            // While it lasts: Maildir changes are read, the IMAP lines keep their counters,
            // and no further line; with nothing else changing the poll sends nothing.
            for (int i = 0; i < 3; ++i) {
                QVERIFY(DropMessage(maildir, QStringLiteral("m%1-%2").arg(outage).arg(i), "text"));
                AgeMaildir(maildir);
                QVERIFY(agent.Mail.ReadMailboxChanges());
                QCOMPARE(agent.Line(2).Sms, 3 * outage + i + 1);
                QTest::qWait(150);
            }
            QTest::qWait(300);
            QVERIFY(!agent.Mail.ReadMailboxChanges());
            QCOMPARE(agent.Log.Count(recepce), outage + 1);
            QCOMPARE(agent.Log.Count(sklad), outage + 1);
            QCOMPARE(agent.Line(0), (Counters{0, 1 + outage, 0}));
            QCOMPARE(agent.Line(1), (Counters{0, 0, 1 + outage}));

            QVERIFY(client.Append(a, "voice") == 0);  // the server is away for the clients too
            QVERIFY2(Server.Start(), qPrintable(Server.Error));
            QVERIFY(client.Append(a, "voice") != 0 && client.Append(b, "fax") != 0);
            // Both back, each at its next look (the back-off may put one off a while): only
            // a mailbox read well again can start a new trouble.
            QVERIFY(agent.PollUntil([&] {
                return agent.Line(0) == Counters{0, 2 + outage, 0} && agent.Line(1) == Counters{0, 0, 2 + outage};
            }));
        }
        QCOMPARE(agent.Log.Lines.filter("!Err").size(), 4);
    }
};

QTEST_GUILESS_MAIN(TestMailAgentImap)
#include "test_mailagent_imap.moc"
