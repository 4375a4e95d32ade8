// The mail agent library on its own, loaded from its built .so: configuration, the change
// lists it builds from real Maildirs, confirmations, and delivery into the outbox.
#include "ChangeListCopy.h"
#include "MailTestSupport.h"
#include "base/Cp1250.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <map>

using namespace mailtest;

namespace {

using Box = ListedBox;
using Group = ListedGroup;

// Turns one library record into a ListedBox value through CopyRecord, so its name, number, status
// and groups can be compared with QCOMPARE like the records ReadList returns.
Box Copy(const agentqx::MailboxRecord* r)
{
    return CopyRecord(r);
}

}  // namespace

// Every slot drives the same loaded library: initTestCase loads it once, init writes fresh
// Maildirs and a configuration for each test, and cleanup calls Done so each test starts
// uninitialised and must call InitWith itself.
class TestMailAgent : public QObject {
    Q_OBJECT

private:
    // Holds every directory the tests create; the per-test folders live under it.
    QTemporaryDir Tmp;
    Agentqx Lib;
    // Path of the configuration init writes; some tests overwrite it or write a sibling file in
    // the same folder.
    QString Config;
    QString Box21;
    QString Box22;

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        // On failure the loader's error string is shown, so a missing or unloadable library says
        // why.
        QVERIFY2(Lib.Load(), qPrintable(Lib.Lib.errorString()));
    }

    void init()
    {
        // The folder is named after the test function only, without the data tag, so all rows of a
        // data-driven test share it.
        const QString root = Tmp.filePath(QString::fromLatin1(QTest::currentTestFunction()));
        // Because rows share the folder, it is wiped first so each row starts with empty Maildirs
        // and no outbox files left from the row before.
        QDir(root).removeRecursively();
        Box21 = root + "/recepce";
        Box22 = root + "/sklad";
        QVERIFY(MakeMaildir(Box21));
        QVERIFY(MakeMaildir(Box22));
        AgentqxConfig c;
        c.Outbox = root + "/outbox";
        c.Boxes = {{"Recepce", "21", Box21}, {"Sklad", "22", Box22}};
        Config = root + "/agentqx.ini";
        QVERIFY(WriteConfig(Config, c));
    }

    // Done runs even after a failed check, so a test that leaves the library initialised cannot
    // make the next test's uninitialised expectations pass or fail.
    void cleanup() { Lib.Done(); }

    // Each row is a whole configuration text and the result InitWith must give: 0 for accepted,
    // ErrConfig for refused. An empty mailbox set is accepted, retry=0 is refused, while
    // fractional retry values are accepted.
    void configurationErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("result");
        QTest::newRow("good") << "[mailbox1]\nline=21\nmaildir=m21\n" << 0;
        QTest::newRow("no mailboxes") << "[smtp]\nhost=\n" << 0;
        QTest::newRow("mailbox without maildir") << "[mailbox1]\nline=21\n" << int(agentqx::ErrConfig);
        QTest::newRow("mailbox without line") << "[mailbox1]\nmaildir=m21\n" << int(agentqx::ErrConfig);
        QTest::newRow("bad tls") << "[smtp]\ntls=5\n" << int(agentqx::ErrConfig);
        QTest::newRow("bad port") << "[smtp]\nhost=x\nport=70000\n" << int(agentqx::ErrConfig);
        QTest::newRow("zero retry") << "[spool]\nretry=0\n" << int(agentqx::ErrConfig);
        QTest::newRow("retry not a number") << "[spool]\nretry_max=soon\n" << int(agentqx::ErrConfig);
        QTest::newRow("retry with a decimal point") << "[spool]\nretry=0.5\nretry_max=2.5\n" << 0;
        // Shared mailbox section; text appended after it lands in [mailbox1], so "user=u" there
        // gives the mailbox its own login and needs no [imap] user.
        const QString imap = "[mailbox1]\nline=21\nimap=imap://127.0.0.1:1/INBOX\n";
        QTest::newRow("imap mailbox") << "[imap]\nuser=a\n" + imap << 0;
        QTest::newRow("imap mailbox with a login of its own") << imap + "user=u\npassword=p\n" << 0;
        QTest::newRow("imaps, IPv6, fraction of a second") << "[imap]\nuser=a\npoll=0.5\ntimeout=2.5\n[mailbox1]\nline=21\n"
                                                             "imap=imaps://[::1]/Hlasov%C3%A9\n" << 0;
        QTest::newRow("imap without a user") << imap << int(agentqx::ErrConfig);
        QTest::newRow("both maildir and imap") << "[imap]\nuser=a\n" + imap + "maildir=m21\n" << int(agentqx::ErrConfig);
        QTest::newRow("imap URL of another scheme") << "[imap]\nuser=a\n[mailbox1]\nline=21\nimap=http://h/\n"
                                                    << int(agentqx::ErrConfig);
        QTest::newRow("imap URL with a password") << "[imap]\nuser=a\n[mailbox1]\nline=21\nimap=imap://a:b@h/\n"
                                                  << int(agentqx::ErrConfig);
        QTest::newRow("imap tls 3") << "[imap]\nuser=a\ntls=3\n" + imap << int(agentqx::ErrConfig);
        QTest::newRow("imap verify yes") << "[imap]\nuser=a\nverify=yes\n" + imap << int(agentqx::ErrConfig);
        QTest::newRow("imap poll 0") << "[imap]\nuser=a\npoll=0\n" + imap << int(agentqx::ErrConfig);
        QTest::newRow("imap timeout negative") << "[imap]\nuser=a\ntimeout=-1\n" + imap << int(agentqx::ErrConfig);
        QTest::newRow("imap tls in the mailbox") << "[imap]\nuser=a\n" + imap + "tls=x\n" << int(agentqx::ErrConfig);
        // tls=7 is refused although no mailbox uses IMAP, so the [imap] defaults are checked
        // whether or not they are used.
        QTest::newRow("bad imap defaults without an imap mailbox") << "[imap]\ntls=7\n" << int(agentqx::ErrConfig);
    }

    void configurationErrors()
    {
        QFETCH(QString, text);
        QFETCH(int, result);
        // One file serves every row; Truncate keeps a shorter text from leaving the previous row's
        // lines at its end.
        const QString path = Tmp.filePath("config-errors.ini");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
        f.close();
        // cleanup calls Done after each row, so every row's InitWith starts from an uninitialised
        // library.
        QCOMPARE(Lib.InitWith(path), result);
    }

    // Under systemd the service gets a copy of a file only root may read: when
    // $CREDENTIALS_DIRECTORY holds a file of the configured name, that copy is read, and
    // its relative directories still count from the configured file's folder.
    void configurationFromTheCredentialsDirectory()
    {
        // The per-test folder init created; credentials and etc are made beside the normal
        // configuration.
        const QString root = QFileInfo(Config).dir().path();
        const QString credentials = root + "/credentials";
        QVERIFY(QDir().mkpath(credentials) && QDir().mkpath(root + "/etc"));
        AgentqxConfig c;
        c.Outbox = "outbox-of-the-copy";
        QVERIFY(WriteConfig(credentials + "/agentqx.ini", c));
        // Nothing is written at this path, so only the copy in the credentials folder can make
        // InitWith succeed.
        const QString named = root + "/etc/agentqx.ini";  // not there for this process
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(credentials));
        // The result is kept and the variable unset before checking it, since a failing QCOMPARE
        // returns at once and would leave the variable set for later tests.
        const int32_t withCopy = Lib.InitWith(named);
        qunsetenv("CREDENTIALS_DIRECTORY");
        QCOMPARE(withCopy, 0);
        QCOMPARE(Lib.Send("boss@orvex.test", 'I', "s", "t", 1), 0);
        // The copy's relative outbox is resolved against the etc folder of the named file, not
        // against the credentials folder where the copy lies.
        QCOMPARE(QDir(root + "/etc/outbox-of-the-copy").entryList({"*.eml"}, QDir::Files).size(), 1);
        Lib.Done();
        // Without the variable the named file is missing, so the same call now fails.
        QCOMPARE(Lib.InitWith(named), agentqx::ErrConfig);
        // A copy of another name is not this file's.
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(credentials));
        // The credentials folder only holds agentqx.ini, so a configured name of other.ini finds
        // no copy and fails.
        const int32_t otherName = Lib.InitWith(root + "/etc/other.ini");
        qunsetenv("CREDENTIALS_DIRECTORY");
        QCOMPARE(otherName, agentqx::ErrConfig);
    }

    void missingConfigurationFileFailsInit()
    {
        // Both a path that does not exist and an empty path are refused with ErrConfig.
        QCOMPARE(Lib.InitWith(Tmp.filePath("nowhere.ini")), agentqx::ErrConfig);
        QCOMPARE(Lib.InitWith(QString()), agentqx::ErrConfig);
        // Not initialised: every call answers with a result.
        agentqx::ReadRequest request{1, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), agentqx::ErrNotInitialised);
        // QuickTest gives no error code here: 0, the same answer as "nothing changed".
        QCOMPARE(Lib.QuickTest(), 0);
        QCOMPARE(Lib.Send("a@b.c", 'I', "s", "t", 1), agentqx::ErrNotInitialised);
        QCOMPARE(Lib.ConfirmAll(&head), agentqx::ErrNotInitialised);
        QCOMPARE(Lib.Stop(), agentqx::ErrNotInitialised);
    }

    void fullReadListsEveryWaitingMessage()
    {
        for (const char* name : {"s1", "s2", "s3"})
            QVERIFY(DropMessage(Box21, name, "text"));
        QVERIFY(DropMessage(Box21, "f1", "fax"));
        // The message marked seen is left out of the full read; only unseen ones are listed.
        QVERIFY(DropMessage(Box21, "seen", "text"));
        QVERIFY(MarkSeen(Box21, "seen"));
        QVERIFY(DropMessage(Box22, "v1", "voice"));
        // Type "Voice" with a capital letter still lands in the voice group: Sklad's 'H' count
        // below is 2.
        QVERIFY(DropMessage(Box22, "v2", "Voice"));
        QVERIFY(DropMessage(Box22, "plain", QString()));  // no type header: a text message
        // A message moved into cur without the seen flag still counts as waiting.
        QVERIFY(MoveToCur(Box22, "v2"));                     // read by the server, not seen
        QCOMPARE(Lib.InitWith(Config), 0);

        const QList<Box> boxes = ReadList(Lib, agentqx::ModeAll);
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].Name, QByteArray("Recepce"));
        QCOMPARE(boxes[0].Number, QByteArray("21"));
        QCOMPARE(boxes[0].Status, 0);
        // Only the types that have messages get a group: Recepce has text and fax, no voice group.
        QCOMPARE(boxes[0].Groups.size(), 2);
        const Group* text = boxes[0].Find('T');
        const Group* fax = boxes[0].Find('F');
        QVERIFY(text && fax);
        QCOMPARE(text->Count, 3);
        QCOMPARE(text->Entries.size(), 3);
        QCOMPARE(fax->Count, 1);
        // The three text entries carry three distinct identifiers under flag 0.
        QCOMPARE(Ids(text, 0).size(), 3);

        QCOMPARE(boxes[1].Number, QByteArray("22"));
        QCOMPARE(boxes[1].Find('H')->Count, 2);
        QCOMPARE(boxes[1].Find('T')->Count, 1);
        // Identifiers are distinct over all mailboxes.
        QSet<uint32_t> all = Ids(text, 0) + Ids(fax, 0) + Ids(boxes[1].Find('H'), 0) + Ids(boxes[1].Find('T'), 0);
        // 3 text + 1 fax in Recepce and 2 voice + 1 text in Sklad make 7; the seen message adds
        // none, and 0 is never handed out.
        QCOMPARE(all.size(), 7);
        QVERIFY(!all.contains(0));
    }

    void changesSinceTheConfirmedRead()
    {
        QVERIFY(DropMessage(Box21, "s1", "text"));
        QVERIFY(DropMessage(Box21, "s2", "text"));
        QVERIFY(DropMessage(Box21, "f1", "fax"));
        // "trashme" is no known type; the later checks find this message in Sklad's 'T' group.
        QVERIFY(DropMessage(Box22, "t1", "trashme"));
        QCOMPARE(Lib.InitWith(Config), 0);
        AgeMaildir(Box21);
        AgeMaildir(Box22);
        // Before any read the quick test always reports a change.
        QVERIFY(Lib.QuickTest() != 0);  // never read yet
        const QList<Box> first = ReadList(Lib, agentqx::ModeAll);
        const QSet<uint32_t> firstText = Ids(first[0].Find('T'), 0);
        const QSet<uint32_t> firstFax = Ids(first[0].Find('F'), 0);
        // ReadList confirmed the full read, so with nothing touched since, the quick test answers
        // 0.
        QCOMPARE(Lib.QuickTest(), 0);

        QVERIFY(MarkSeen(Box21, "s1"));
        QVERIFY(QFile::remove(Box21 + "/new/f1"));
        QVERIFY(DropMessage(Box21, "s3", "text"));
        // Moving into cur with the T flag counts as removal, reported under Sklad's text group.
        QVERIFY(QFile::rename(Box22 + "/new/t1", Box22 + "/cur/t1:2,T"));  // trashed
        QVERIFY(Lib.QuickTest() != 0);

        const QList<Box> changes = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(changes.size(), 2);
        const Group* text = changes[0].Find('T');
        const Group* fax = changes[0].Find('F');
        QVERIFY(text && fax);
        const QSet<uint32_t> removedText = Ids(text, agentqx::FlagRemoved);
        const QSet<uint32_t> newText = Ids(text, 0);
        QCOMPARE(removedText.size(), 1);
        // A removal reports the identifier the message had in the full read, so a counter keeper
        // can match it.
        QVERIFY(firstText.contains(*removedText.begin()));  // the same identifier as before
        QCOMPARE(newText.size(), 1);
        QVERIFY(!firstText.contains(*newText.begin()));
        QCOMPARE(Ids(fax, agentqx::FlagRemoved), firstFax);
        // Sklad's record holds only the text group with its one removal.
        QCOMPARE(changes[1].Groups.size(), 1);
        QCOMPARE(Ids(changes[1].Find('T'), agentqx::FlagRemoved).size(), 1);

        // Confirmed: the next read of changes has nothing left to report.
        const QList<Box> after = ReadList(Lib, agentqx::ModeChanges);
        // Records still come for every mailbox, but with the last list confirmed their groups are
        // empty.
        QCOMPARE(after.size(), 2);
        QVERIFY(after[0].Groups.isEmpty());
        QVERIFY(after[1].Groups.isEmpty());
    }

    void messageKeepsItsIdentifierWhileItsFileExists()
    {
        QVERIFY(DropMessage(Box21, "s1", "text"));
        QVERIFY(DropMessage(Box21, "s2", "voice"));
        QCOMPARE(Lib.InitWith(Config), 0);
        const QList<Box> first = ReadList(Lib, agentqx::ModeAll);
        const uint32_t id = *Ids(first[0].Find('T'), 0).begin();

        QVERIFY(MarkSeen(Box21, "s1"));
        // Seeing the message reports it removed under the same identifier it had in the full read.
        QCOMPARE(Ids(ReadList(Lib, agentqx::ModeChanges)[0].Find('T'), agentqx::FlagRemoved), QSet<uint32_t>{id});
        // Marked unread again: the same message, the same identifier, new again.
        QVERIFY(QFile::rename(Box21 + "/cur/s1:2,S", Box21 + "/cur/s1:2,F"));
        const QList<Box> back = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(back[0].Groups.size(), 1);
        QCOMPARE(Ids(back[0].Find('T'), 0), QSet<uint32_t>{id});
        // A deleted message is reported under the type it had; its file is gone.
        QVERIFY(QFile::remove(Box21 + "/new/s2"));
        const QList<Box> gone = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(Ids(gone[0].Find('H'), agentqx::FlagRemoved).size(), 1);
    }

    void unconfirmedChangesAreReportedAgain()
    {
        QVERIFY(DropMessage(Box21, "s1", "text"));
        QCOMPARE(Lib.InitWith(Config), 0);
        // This full read is confirmed, so only s2 is a later change.
        ReadList(Lib, agentqx::ModeAll);
        QVERIFY(DropMessage(Box21, "s2", "text"));

        // The false argument leaves this list unconfirmed, so the library still holds it as its
        // current list.
        const QList<Box> unconfirmed = ReadList(Lib, agentqx::ModeChanges, false);
        QCOMPARE(Ids(unconfirmed[0].Find('T'), 0).size(), 1);
        // A read that follows replaces the unconfirmed list and still reports the change.
        const QList<Box> again = ReadList(Lib, agentqx::ModeChanges, false);
        QCOMPARE(Ids(again[0].Find('T'), 0), Ids(unconfirmed[0].Find('T'), 0));
        // So does one after ZastavAkci, which drops the unconfirmed list.
        QCOMPARE(Lib.Stop(), 0);
        agentqx::MailboxRecord* stale = nullptr;
        QCOMPARE(Lib.ConfirmAll(&stale), agentqx::ErrNoList);
        // This read confirms, and still reports the s2 message that was never confirmed before.
        const QList<Box> third = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(Ids(third[0].Find('T'), 0), Ids(unconfirmed[0].Find('T'), 0));
    }

    void confirmationChecksItsArguments()
    {
        QCOMPARE(Lib.InitWith(Config), 0);
        agentqx::ReadRequest request{agentqx::ModeAll, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        // Exactly two records come back, one per configured mailbox.
        QVERIFY(head && head->Next && !head->Next->Next);
        agentqx::MailboxRecord* wrong = head->Next;
        // ConfirmAll accepts only the head of the list just read; the second record is refused.
        QCOMPARE(Lib.ConfirmAll(&wrong), agentqx::ErrBadArgument);
        QCOMPARE(Lib.ConfirmAll(nullptr), agentqx::ErrBadArgument);
        // ConfirmOne is meant for a record from ReadOne, and this one is not.
        QCOMPARE(Lib.ConfirmOne(&wrong), agentqx::ErrBadArgument);  // not a record read again
        agentqx::MailboxRecord* copy = head;
        // A copy of the head is passed because ConfirmAll sets it to null, and head is still
        // needed for the repeat below.
        QCOMPARE(Lib.ConfirmAll(&copy), 0);
        QCOMPARE(copy, nullptr);
        // The list is confirmed already, so confirming it a second time gives ErrNoList.
        QCOMPARE(Lib.ConfirmAll(&head), agentqx::ErrNoList);

        // A mode value the library does not accept; null pointers for the result or the request
        // are refused the same way.
        request.Mode = 2;
        QCOMPARE(Lib.Read(&head, &request), agentqx::ErrBadArgument);
        QCOMPARE(Lib.Read(nullptr, &request), agentqx::ErrBadArgument);
        QCOMPARE(Lib.Read(&head, nullptr), agentqx::ErrBadArgument);
    }

    void vanishedMaildirNeedsFullRead()
    {
        QVERIFY(DropMessage(Box21, "s1", "text"));
        QVERIFY(DropMessage(Box21, "s2", "text"));
        QCOMPARE(Lib.InitWith(Config), 0);
        ReadList(Lib, agentqx::ModeAll);
        AgeMaildir(Box21);
        AgeMaildir(Box22);
        ReadList(Lib, agentqx::ModeChanges);
        // Full read and first change list are both confirmed, so nothing is pending.
        QCOMPARE(Lib.QuickTest(), 0);

        const QString away = Box21 + ".away";
        QVERIFY(QDir().rename(Box21, away));
        QVERIFY(Lib.QuickTest() != 0);
        agentqx::ReadRequest request{agentqx::ModeChanges, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        // The vanished mailbox gets a record with SyncError and no groups, while the other
        // mailbox's record is normal.
        QCOMPARE(head->Status, agentqx::SyncError);
        QCOMPARE(head->FirstGroup, nullptr);
        QCOMPARE(head->Next->Status, 0);
        agentqx::MailboxRecord* record = head;
        request.Mode = agentqx::ModeAll;
        // Reading the missing Maildir in full fails with ErrMaildir and sets the record pointer to
        // null, which ConfirmOne then refuses.
        QCOMPARE(Lib.ReadOne(&record, &request, record), agentqx::ErrMaildir);
        QCOMPARE(record, nullptr);
        QCOMPARE(Lib.ConfirmOne(&record), agentqx::ErrBadArgument);
        agentqx::MailboxRecord* copy = head;
        QCOMPARE(Lib.ConfirmAll(&copy), 0);
        // Still gone: nothing new to tell.
        QCOMPARE(Lib.QuickTest(), 0);

        QVERIFY(QDir().rename(away, Box21));
        QVERIFY(DropMessage(Box21, "s3", "text"));
        QVERIFY(Lib.QuickTest() != 0);
        request.Mode = agentqx::ModeChanges;
        QCOMPARE(Lib.Read(&head, &request), 0);
        // With the Maildir back the record again asks for a full re-read, which now succeeds.
        QCOMPARE(head->Status, agentqx::SyncError);
        record = head;
        request.Mode = agentqx::ModeAll;
        // ReadOne hands back a separate record, not the SyncError one inside the list, and both
        // must be confirmed: this one by ConfirmOne, the list by ConfirmAll.
        QCOMPARE(Lib.ReadOne(&record, &request, record), 0);
        QVERIFY(record != nullptr && record != head);
        const Box fresh = Copy(record);
        QCOMPARE(fresh.Status, 0);
        QCOMPARE(fresh.Number, QByteArray("21"));
        // 3 counts s1, s2 and the s3 dropped while the Maildir was back.
        QCOMPARE(fresh.Find('T')->Count, 3);
        QCOMPARE(Ids(fresh.Find('T'), 0).size(), 3);
        QCOMPARE(Lib.ConfirmOne(&record), 0);
        QCOMPARE(record, nullptr);
        copy = head;
        QCOMPARE(Lib.ConfirmAll(&copy), 0);

        // The re-read state is the confirmed one: only later changes are reported.
        QVERIFY(MarkSeen(Box21, "s3"));
        // The confirmed re-read is the new base, so only s3 becoming seen is reported: one text
        // removal and no other entry.
        const QList<Box> changes = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(changes[0].Status, 0);
        QCOMPARE(changes[0].Groups.size(), 1);
        QCOMPARE(Ids(changes[0].Find('T'), agentqx::FlagRemoved).size(), 1);
        QCOMPARE(changes[0].Find('T')->Entries.size(), 1);
    }

    // Each row gives the configured name and line text and the bytes every record must carry; a
    // letter outside the code page becomes '?', and 70 letters are cut to 59 bytes.
    void recordTextsAreWindows1250_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("nameBytes");
        QTest::addColumn<QByteArray>("lineBytes");
        QTest::newRow("ASCII") << "Recepce" << "21" << QByteArray("Recepce") << QByteArray("21");
        QTest::newRow("Czech name") << QStringLiteral("Účtárna") << "22" << QByteArray("\xDA\xE8t\xE1rna") << QByteArray("22");
        QTest::newRow("Czech line text") << QStringLiteral("Sklad") << QStringLiteral("č.5") << QByteArray("Sklad")
                                         << QByteArray("\xE8.5");
        QTest::newRow("outside the code page") << QStringLiteral("Søren €") << "23" << QByteArray("S?ren \x80")
                                               << QByteArray("23");
        QTest::newRow("cut to the field") << QString(70, QChar(0x0161)) << "24" << QByteArray(59, '\x9A') << QByteArray("24");
    }

    // The mailbox name and line number of every kind of record (full read, changes, a
    // mailbox read again) reach the agent in Windows-1250.
    void recordTextsAreWindows1250()
    {
        QFETCH(QString, name);
        QFETCH(QString, line);
        QFETCH(QByteArray, nameBytes);
        QFETCH(QByteArray, lineBytes);
        AgentqxConfig c;
        // One mailbox only, so every list below has a single record.
        c.Boxes = {{name, line, Box21}};
        QVERIFY(WriteConfig(Config, c));
        QVERIFY(DropMessage(Box21, "s1", "text"));
        QCOMPARE(Lib.InitWith(Config), 0);
        const QList<Box> full = ReadList(Lib, agentqx::ModeAll);
        QCOMPARE(full.size(), 1);
        QCOMPARE(full[0].Name, nameBytes);
        QCOMPARE(full[0].Number, lineBytes);
        const QList<Box> changes = ReadList(Lib, agentqx::ModeChanges);
        QCOMPARE(changes[0].Name, nameBytes);
        QCOMPARE(changes[0].Number, lineBytes);

        // The changes read while the Maildir is away records the trouble; after it returns, the
        // next read gives the SyncError record checked below.
        QVERIFY(QDir().rename(Box21, Box21 + ".away"));
        ReadList(Lib, agentqx::ModeChanges);
        QVERIFY(QDir().rename(Box21 + ".away", Box21));
        agentqx::ReadRequest request{agentqx::ModeChanges, {}};
        agentqx::MailboxRecord* head = nullptr;
        QCOMPARE(Lib.Read(&head, &request), 0);
        QCOMPARE(head->Status, agentqx::SyncError);
        // The SyncError record carries the name encoded the same way as normal records.
        QCOMPARE(Copy(head).Name, nameBytes);
        agentqx::MailboxRecord* record = head;
        request.Mode = agentqx::ModeAll;
        QCOMPARE(Lib.ReadOne(&record, &request, record), 0);
        QCOMPARE(Copy(record).Name, nameBytes);
        QCOMPARE(Copy(record).Number, lineBytes);
        QCOMPARE(Lib.ConfirmOne(&record), 0);
        agentqx::MailboxRecord* copy = head;
        QCOMPARE(Lib.ConfirmAll(&copy), 0);
    }

    void manyMessagesKeepTheirCount()
    {
        for (int i = 0; i < 300; ++i)
            QVERIFY(DropMessage(Box22, QStringLiteral("m%1").arg(i), "text"));
        QCOMPARE(Lib.InitWith(Config), 0);
        const QList<Box> boxes = ReadList(Lib, agentqx::ModeAll);
        // The count keeps the real 300, more than a byte can hold, and every message is listed.
        QCOMPARE(boxes[1].Find('T')->Count, 300);
        QCOMPARE(boxes[1].Find('T')->Entries.size(), 300);
    }

    void outboxDelivery_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("recipient");
        // A 'Q' number gets the SMS domain appended and an 'F' number the fax domain; an 'I'
        // address goes out unchanged.
        QTest::newRow("sms") << 'Q' << "604123456" << "604123456@sms.orvex.test";
        QTest::newRow("internet") << 'I' << "boss@orvex.test" << "boss@orvex.test";
        QTest::newRow("fax") << 'F' << "222333444" << "222333444@fax.orvex.test";
    }

    void outboxDelivery()
    {
        QFETCH(char, type);
        QFETCH(QString, address);
        QFETCH(QString, recipient);
        QCOMPARE(Lib.InitWith(Config), 0);
        const QString subject = QStringLiteral("Chyba komunikace s ústřednou");
        const QString text = QStringLiteral("Žluťoučký kůň\npěl ďábelské ódy");
        // All texts are handed to Send as Windows-1250 bytes.
        const QByteArray a = orvex::ToCp1250(address);
        const QByteArray s = orvex::ToCp1250(subject);
        const QByteArray t = orvex::ToCp1250(text);
        // The last argument 0x31 is 49 in decimal, and appears as such in the X-Agentqx-Final
        // header checked below.
        QCOMPARE(Lib.Send(a.constData(), type, s.constData(), t.constData(), 0x31), 0);

        const QString outbox = QFileInfo(Config).dir().filePath("outbox");
        const QStringList files = QDir(outbox).entryList({"*.eml"}, QDir::Files);
        QCOMPARE(files.size(), 1);
        const QString eml = outbox + "/" + files[0];
        QFile f(eml);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray raw = f.readAll();
        // Each header is matched with CRLF on both sides, so the whole line must match, not just a
        // prefix.
        QVERIFY(raw.contains("\r\nTo: " + recipient.toUtf8() + "\r\n"));
        QVERIFY(raw.contains("\r\nFrom: agent@orvex.test\r\n"));
        QVERIFY(raw.contains("\r\nX-Agentqx-Type: " + QByteArray(1, type) + "\r\n"));
        QVERIFY(raw.contains("\r\nX-Agentqx-Final: 49\r\n"));
        // The decoded mail is the subject, a newline, then the text with each LF turned into CRLF.
        QCOMPARE(DecodedMail(eml).trimmed(), QString(subject + "\n" + QString(text).replace("\n", "\r\n")));
    }

    void outboxDefaultsToTheWorkingDirectory()
    {
        const QString root = QFileInfo(Config).dir().path();
        const QString config = root + "/no-outbox.ini";
        AgentqxConfig c;
        // A default AgentqxConfig names no outbox, so the library must pick its own.
        QVERIFY(WriteConfig(config, c));
        // The second argument is the working directory; with no outbox configured, mail goes to
        // outbox inside it.
        QCOMPARE(Lib.InitWith(config, root + "/work"), 0);
        QCOMPARE(Lib.Send("boss@orvex.test", 'I', "s", "t", 1), 0);
        QCOMPARE(QDir(root + "/work/outbox").entryList({"*.eml"}, QDir::Files).size(), 1);
    }

    void undeliverableMail_data()
    {
        QTest::addColumn<char>("type");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<int>("result");
        // The rows cover a type with no address pattern, a zero type, a blank, a CRLF that would
        // add a header, a missing at sign and an empty SMS number.
        QTest::newRow("type without pattern") << 'Z' << QByteArray("modem") << int(agentqx::ErrUndeliverableType);
        QTest::newRow("no type") << char(0) << QByteArray("boss@orvex.test") << int(agentqx::ErrUndeliverableType);
        QTest::newRow("blank in address") << 'I' << QByteArray("boss @orvex.test") << int(agentqx::ErrBadAddress);
        QTest::newRow("header injection") << 'I' << QByteArray("a@b.c\r\nBcc: x@y.z") << int(agentqx::ErrBadAddress);
        QTest::newRow("no at sign") << 'I' << QByteArray("boss") << int(agentqx::ErrBadAddress);
        QTest::newRow("empty sms number") << 'Q' << QByteArray("") << int(agentqx::ErrBadAddress);
    }

    void undeliverableMail()
    {
        QFETCH(char, type);
        QFETCH(QByteArray, address);
        QFETCH(int, result);
        QCOMPARE(Lib.InitWith(Config), 0);
        QCOMPARE(Lib.Send(address.constData(), type, "s", "t", 1), result);
        // Null subject and text give the same result, so the address and type checks decide it.
        QCOMPARE(Lib.Send(address.constData(), type, nullptr, nullptr, 1), result);
        const QString outbox = QFileInfo(Config).dir().filePath("outbox");
        // A refused mail leaves no file in the outbox.
        QCOMPARE(QDir(outbox).entryList({"*.eml"}, QDir::Files).size(), 0);
    }
};

// Runs the tests without a GUI; the moc include below is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestMailAgent)
#include "test_mailagent.moc"
