// The mail library's IMAP mailboxes against servers as offices run them: a Dovecot that
// offers CRAM-MD5 it cannot use (its passwords are hashed), a wrong password and the
// back-off, a message file the server cannot read, IDLE, the TCP keepalive; scripted
// servers for what Dovecot never does (temporary EXAMINE refusals, a literal that never
// ends). A mailbox's watcher runs here on its own, with its waits shortened where a test
// says so; the login attempts are counted in Dovecot's log. Then the configuration: the
// new keys, and every example the documentation gives, loaded.
#include "ChangeListCopy.h"
#include "Config.h"
#include "Diagnostics.h"
#include "DovecotServer.h"
#include "ImapWatcher.h"
#include "MailTestSupport.h"
#include "StderrCapture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace mailtest;
using orvex::test::DovecotServer;
using orvex::test::ImapClient;
using orvex::test::StderrCapture;

namespace {

// A password as Dovecot keeps it hashed: it can check a plain login, not a CRAM-MD5 one.
QString Hashed(const QByteArray& password)
{
    return "{SHA256}" + QString::fromLatin1(QCryptographicHash::hash(password, QCryptographicHash::Sha256).toBase64());
}

// An IMAP server that follows a script for one thing Dovecot never does; every other
// command gets a plausible answer. It serves one connection after the other.
const char* const ScriptedServer = R"PY(
import socket, sys, time
mode = sys.argv[1]
examine = {
    'nonexistent': '%s NO [NONEXISTENT] No such folder\r\n',
    'unavailable': '%s NO [UNAVAILABLE] Try again later\r\n',
    'serverbug': '%s NO [SERVERBUG] Internal error\r\n',
    'limit': '%s NO [LIMIT] Too many sessions\r\n',
    'no-listed': '%s NO Cannot open it now\r\n',
    'no-unlisted': '%s NO Cannot open it\r\n',
    'bad': '%s BAD Command failed\r\n',
}
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    print('connection', flush=True)
    if mode == 'close':
        c.close()
        continue
    f = c.makefile('rb')
    send = lambda text: c.sendall(text.encode() if isinstance(text, str) else text)
    try:
        send('* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] scripted\r\n')
        while True:
            line = f.readline()
            if not line:
                break
            tag, _, rest = line.decode().rstrip('\r\n').partition(' ')
            command = rest.upper()
            if command.startswith('CAPABILITY'):
                send('* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN\r\n%s OK\r\n' % tag)
            elif command.startswith('AUTHENTICATE') or command.startswith('LOGIN'):
                send('%s OK Logged in\r\n' % tag)
            elif command.startswith('EXAMINE'):
                send(examine[mode] % tag if mode in examine else
                     '* 1 EXISTS\r\n* OK [UIDVALIDITY 7] UIDs valid\r\n%s OK [READ-ONLY] Done\r\n' % tag)
            elif command.startswith('UID SEARCH'):
                send('* SEARCH 1\r\n%s OK\r\n' % tag)
            elif command.startswith('UID FETCH'):
                if mode == 'endless-literal':
                    send('* 1 FETCH (UID 1 BODY[HEADER.FIELDS (X-Message-Type)] {20000000}\r\n')
                    while True:
                        send(b'x')
                        time.sleep(0.05)
                send('* 1 FETCH (UID 1 BODY[HEADER.FIELDS (X-Message-Type)] {23}\r\n'
                     'X-Message-Type: fax\r\n\r\n)\r\n%s OK\r\n' % tag)
            elif command.startswith('LIST'):
                if mode == 'no-listed':
                    send('* LIST () "/" INBOX\r\n')
                send('%s OK\r\n' % tag)
            elif command.startswith('LOGOUT'):
                send('* BYE\r\n%s OK\r\n' % tag)
                break
            else:
                send('%s BAD\r\n' % tag)
    except OSError:
        pass
    c.close()
)PY";

struct Scripted {
    QProcess Process;
    quint16 Port = 0;
    explicit Scripted(const QString& mode)
    {
        Process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromUtf8(ScriptedServer), mode});
        if (Process.waitForReadyRead(10000))
            Port = static_cast<quint16>(Process.readLine().trimmed().toUInt());
    }
    ~Scripted()
    {
        Process.kill();
        Process.waitForFinished(3000);
    }
    QString Url() const { return QStringLiteral("imap://127.0.0.1:%1/INBOX").arg(Port); }
};

// Login attempts Dovecot's auth process refused for a user (auth_verbose).
int RefusedLogins(const DovecotServer& server, const QString& user)
{
    return static_cast<int>(server.FullLog().count(QRegularExpression("passwd-file\\(" + user + ",[^)]*\\): Password mismatch")));
}

}  // namespace

class TestMailAgentImapServers : public QObject {
    Q_OBJECT

private:
    QTemporaryDir Tmp;
    DovecotServer Server;
    Agentqx Lib;

    // The IMAP mailbox of a configuration with these keys in [imap] and the mailbox; false
    // when the library does not take it.
    bool LoadBox(const QString& url, const QStringList& boxKeys, agentqx::MailboxConfig& box,
                 const QStringList& imapKeys = {"user=agent", "password=secret", "tls=0", "poll=0.1", "timeout=3"})
    {
        const QString path = Tmp.filePath(QString::fromLatin1(QTest::currentTestFunction()) + ".ini");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(("[imap]\n" + imapKeys.join('\n') + "\n[mailbox1]\nname=Recepce\nline=21\nimap=" + url + "\n"
                 + boxKeys.join('\n') + "\n")
                    .toUtf8());
        f.close();
        agentqx::Config config;
        std::string error;
        if (!agentqx::LoadConfig(path.toStdString(), Tmp.path().toStdString(), config, error)) {
            qWarning("%s", error.c_str());
            return false;
        }
        box = config.Mailboxes.at(0);
        return true;
    }

    QString Url(const QString& folder = QStringLiteral("INBOX")) const
    {
        return QStringLiteral("imap://127.0.0.1:%1/%2").arg(Server.ImapPort).arg(folder);
    }

    ImapClient Client() const { return ImapClient(Server.ImapPort, QStringLiteral("agent"), QStringLiteral("secret")); }

    static agentqx::ImapView LookedAt(agentqx::ImapWatcher& watcher)
    {
        WaitUntil([&] { return watcher.View().Looked; });
        return watcher.View();
    }

    // A watcher of its own on the folder at url, with these mailbox keys: its view after the
    // first look. False when the mailbox is not configured or the watcher does not start.
    bool FirstLook(const QString& url, const QStringList& keys, agentqx::ImapView& view)
    {
        agentqx::MailboxConfig box;
        if (!LoadBox(url, keys, box))
            return false;
        agentqx::ImapWatcher watcher(box.Name, box.Imap);
        if (!watcher.Start())
            return false;
        view = LookedAt(watcher);
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Tmp.isValid());
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY2(Lib.Load(), qPrintable(Lib.Lib.errorString()));
        if (!DovecotServer::Installed())
            QSKIP("Dovecot (Debian package dovecot-imapd) is not installed; scripts/deps.sh installs it");
        // As an office's server may be: it offers CRAM-MD5, which libcurl prefers, but keeps
        // the passwords hashed, so that CRAM-MD5 is refused and only a plain login works.
        Server.ExtraConfig = QStringLiteral("auth_mechanisms = plain login cram-md5\nauth_verbose = yes\n");
        QVERIFY2(Server.Start({{"agent", Hashed("secret")}, {"locked", Hashed("right")}}), qPrintable(Server.Error));
    }

    void cleanup()
    {
        agentqx::SetDiagnosticLevel(0);
        Lib.SetDebugLevel(0);
        Lib.Done();
        if (!Server.Running())
            QVERIFY2(Server.Start(), qPrintable(Server.Error));
    }

    void cleanupTestCase() { curl_global_cleanup(); }

    // auth= chooses the login: a plain one (SASL PLAIN by default, or LOGIN) works where
    // libcurl's own choice, CRAM-MD5, is offered and refused.
    void loginMethods_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("code");
        QTest::newRow("default") << QStringList{} << 0;
        QTest::newRow("auth=PLAIN") << QStringList{"auth=PLAIN"} << 0;
        QTest::newRow("auth=login") << QStringList{"auth=login"} << 0;
        QTest::newRow("auth=*: libcurl's choice") << QStringList{"auth=*"} << int(agentqx::ErrMailLogin);
    }

    void loginMethods()
    {
        QFETCH(QStringList, keys);
        QFETCH(int, code);
        QVERIFY(Client().Append("INBOX", "voice") != 0);
        agentqx::ImapView view;
        QVERIFY(FirstLook(Url(), keys, view));
        QVERIFY(view.Looked);
        QCOMPARE(view.Error, code);
        if (code == 0)
            QVERIFY(!view.Waiting.empty());
    }

    // A wrong password through the real library: one login attempt, not one per poll
    // (0.1 s), and one report line; the mailbox reads 2012.
    void wrongPasswordIsNotRepeated()
    {
        const int before = RefusedLogins(Server, "locked");
        const QString config = Tmp.filePath("wrong.ini");
        QFile f(config);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("[outbox]\ndir=%1/outbox\n[imap]\nuser=locked\npassword=wrong\ntls=0\npoll=0.1\ntimeout=3\n"
                               "[mailbox1]\nname=Recepce\nline=21\nimap=%2\n")
                    .arg(Tmp.path(), Url())
                    .toUtf8());
        f.close();
        QByteArray err;
        {
            StderrCapture capture(Tmp.filePath("wrong-stderr.txt"));
            QCOMPARE(Lib.InitWith(config), 0);
            QVERIFY(WaitUntil([&] { return ReadList(Lib, agentqx::ModeAll, false).value(0).Status == agentqx::SyncError; }));
            QTest::qWait(4000);
            agentqx::ReadRequest request{agentqx::ModeAll, {}};
            agentqx::MailboxRecord* head = nullptr;
            QCOMPARE(Lib.Read(&head, &request), 0);
            agentqx::MailboxRecord* record = head;
            QCOMPARE(Lib.ReadOne(&record, &request, record), agentqx::ErrMailLogin);
            QCOMPARE(Lib.ConfirmAll(&head), 0);
            Lib.Done();
            err = capture.Finish();
        }
        QCOMPARE(RefusedLogins(Server, "locked") - before, 1);
        QCOMPARE(err.count("login refused"), 1);
    }

    // Its back-off on a sixtieth of the time: a refused login is tried again only after
    // LoginRetrySeconds, so two "minutes" see at most three attempts; the trouble is
    // reported once, also when its code changes (the server then goes away).
    void refusedLoginBackOff()
    {
        const int before = RefusedLogins(Server, "locked");
        agentqx::MailboxConfig box;
        QVERIFY(LoadBox(Url(), {"user=locked", "password=wrong", "poll=0.05"}, box));
        agentqx::ImapTiming timing;
        timing.LoginRetrySeconds = 1;
        timing.MaxBackOffSeconds = 10;
        QByteArray err;
        int attempts = 0;
        std::uint64_t version = 0;
        {
            StderrCapture capture(Tmp.filePath("backoff-stderr.txt"));
            agentqx::ImapWatcher watcher(box.Name, box.Imap, timing);
            QVERIFY(watcher.Start());
            QElapsedTimer t;
            t.start();
            QCOMPARE(LookedAt(watcher).Error, agentqx::ErrMailLogin);
            version = watcher.View().Version;
            QTest::qWait(std::max(0, static_cast<int>(2000 - t.elapsed())));
            attempts = RefusedLogins(Server, "locked") - before;

            QVERIFY2(Server.Stop(), qPrintable(Server.Error));
            QVERIFY(WaitUntil([&] { return watcher.View().Error == agentqx::ErrMailServer; }, 5000));
            QCOMPARE(watcher.View().Version, version);  // the same trouble: nothing to tell
            watcher.Stop();
            err = capture.Finish();
        }
        qInfo("%d refused logins in 2 s (two minutes at this scale)", attempts);
        QVERIFY2(attempts >= 2 && attempts <= 3, qPrintable(QString::number(attempts)));
        QCOMPARE(err.count("mailbox Recepce"), 1);
    }

    // A server that closes every connection at once: the looks come at poll, 2 poll,
    // 4 poll, ... up to the longest back-off, not at every poll.
    void serverTroubleBackOff()
    {
        Scripted server(QStringLiteral("close"));
        QVERIFY(server.Port != 0);
        agentqx::MailboxConfig box;
        QVERIFY(LoadBox(server.Url(), {"poll=0.1"}, box));
        agentqx::ImapTiming timing;
        timing.MaxBackOffSeconds = 0.8;
        agentqx::ImapWatcher watcher(box.Name, box.Imap, timing);
        QVERIFY(watcher.Start());
        QTest::qWait(3000);
        watcher.Stop();
        QCOMPARE(watcher.View().Error, agentqx::ErrMailServer);
        // 0, 0.1, 0.3, 0.7, 1.5, 2.3: six in 3 s, where the poll interval alone makes 30.
        const int looks = static_cast<int>(server.Process.readAllStandardOutput().count("connection"));
        qInfo("%d looks in 3 s", looks);
        QVERIFY2(looks >= 4 && looks <= 8, qPrintable(QString::number(looks)));
    }

    // A message file the server cannot read: Dovecot ends the session at its header fetch
    // ("BYE FETCH failed"), the same on a new connection. It counts as text, the other
    // messages by their types, the mailbox stays readable, and a trace names its UID.
    void unreadableMessageCountsAsText()
    {
        const QString folder = QStringLiteral("unreadable");
        ImapClient client = Client();
        client.Delete(folder);
        QVERIFY(client.Create(folder));
        const quint32 first = client.Append(folder, "voice");
        const quint32 bad = client.Append(folder, "voice", "unreadable");
        const quint32 last = client.Append(folder, "fax");
        QVERIFY(first && bad && last);
        QString badFile;
        int files = 0;
        for (const char* sub : {"/new", "/cur"}) {
            const QDir dir(Server.Dir() + "/mail/agent/Maildir/." + folder + sub);
            for (const QString& name : dir.entryList(QDir::Files)) {
                ++files;
                if (FileBytes(dir.filePath(name)).contains("Subject: unreadable"))
                    badFile = dir.filePath(name);
            }
        }
        QCOMPARE(files, 3);
        QVERIFY(!badFile.isEmpty());
        QCOMPARE(::chmod(QFile::encodeName(badFile).constData(), 0), 0);
        // Dovecot caches a header it has learnt is asked for (earlier tests fetched this one)
        // when it saves a message: without its cache it must open the file.
        QFile::remove(Server.Dir() + "/mail/agent/Maildir/." + folder + "/dovecot.index.cache");

        agentqx::MailboxConfig box;
        QVERIFY(LoadBox(Url(folder), {}, box));
        agentqx::SetDiagnosticLevel(agentqx::DebugTrace);
        QByteArray err;
        agentqx::ImapView view;
        {
            StderrCapture capture(Tmp.filePath("unreadable-stderr.txt"));
            agentqx::ImapWatcher watcher(box.Name, box.Imap);
            QVERIFY(watcher.Start());
            QVERIFY(WaitUntil([&] { return watcher.View().Waiting.size() == 3; }));
            // Look after look: no outage, nothing else.
            for (int i = 0; i < 5; ++i) {
                QTest::qWait(200);
                QCOMPARE(watcher.View().Error, 0);
            }
            view = watcher.View();
            watcher.Stop();
            err = capture.Finish();
        }
        QVERIFY2(err.contains("UID " + QByteArray::number(bad) + ": "), err.left(3000).constData());
        QCOMPARE(view.Waiting.at(first), 'H');
        QCOMPARE(view.Waiting.at(bad), 'T');
        QCOMPARE(view.Waiting.at(last), 'F');
        QVERIFY(!err.contains("server unavailable"));
    }

    // EXAMINE refused: only a folder the server says is not there is 2013; a passing
    // refusal is server trouble (2011). A refusal without a code asks LIST.
    void examineRefusals_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("code");
        QTest::newRow("NONEXISTENT") << "nonexistent" << int(agentqx::ErrMailFolder);
        QTest::newRow("UNAVAILABLE") << "unavailable" << int(agentqx::ErrMailServer);
        QTest::newRow("SERVERBUG") << "serverbug" << int(agentqx::ErrMailServer);
        QTest::newRow("LIMIT") << "limit" << int(agentqx::ErrMailServer);
        QTest::newRow("no code, LIST shows nothing") << "no-unlisted" << int(agentqx::ErrMailFolder);
        QTest::newRow("no code, LIST shows the folder") << "no-listed" << int(agentqx::ErrMailServer);
        QTest::newRow("BAD") << "bad" << int(agentqx::ErrMailServer);
        QTest::newRow("opened") << "ok" << 0;
    }

    void examineRefusals()
    {
        QFETCH(QString, mode);
        QFETCH(int, code);
        Scripted server(mode);
        QVERIFY(server.Port != 0);
        agentqx::ImapView view;
        QVERIFY(FirstLook(server.Url(), {}, view));
        QVERIFY(view.Looked);
        QCOMPARE(view.Error, code);
        if (code == 0)
            QCOMPARE(view.Waiting.at(1), 'F');
    }

    // A literal that never ends, a byte every 50 ms, well within the time-out (1 s) each:
    // the look still ends at its deadline (three time-outs), as server trouble.
    void endlessLiteralEndsAtTheDeadline()
    {
        Scripted server(QStringLiteral("endless-literal"));
        QVERIFY(server.Port != 0);
        agentqx::MailboxConfig box;
        QVERIFY(LoadBox(server.Url(), {"timeout=1", "poll=30"}, box));
        agentqx::ImapWatcher watcher(box.Name, box.Imap);
        QElapsedTimer t;
        t.start();
        QVERIFY(watcher.Start());
        QVERIFY(WaitUntil([&] { return watcher.View().Looked; }, 10000));
        qInfo("the look ended after %lld ms", t.elapsed());
        QCOMPARE(watcher.View().Error, agentqx::ErrMailServer);
        QVERIFY2(t.elapsed() >= 2500 && t.elapsed() < 6000, qPrintable(QString::number(t.elapsed())));
    }

    // With IDLE a new message is in the view within a second or so, though the poll
    // interval is a minute; the connection has TCP keepalive on.
    void idleAndKeepalive()
    {
        const QString folder = QStringLiteral("idle");
        ImapClient client = Client();
        client.Delete(folder);
        QVERIFY(client.Create(folder));
        agentqx::MailboxConfig box;
        QVERIFY(LoadBox(Url(folder), {"poll=60"}, box));
        agentqx::ImapWatcher watcher(box.Name, box.Imap);
        QVERIFY(watcher.Start());
        QCOMPARE(LookedAt(watcher).Error, 0);
        QTest::qWait(300);  // idling now
        for (int n = 1; n <= 3; ++n) {
            QVERIFY(client.Append(folder, "voice") != 0);
            QElapsedTimer t;
            t.start();
            QVERIFY(WaitUntil([&] { return watcher.View().Waiting.size() == std::size_t(n); }, 5000));
            qInfo("message %d in the view %lld ms after its APPEND returned", n, t.elapsed());
            QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        }
        QProcess ss;
        ss.start(QStringLiteral("ss"), {"-tnoH", "state", "established", "dport", "=", ":" + QString::number(Server.ImapPort)});
        if (!ss.waitForFinished(5000) || ss.exitCode() != 0)
            QSKIP("ss (iproute2) is not there to show the socket's timers");
        const QByteArray sockets = ss.readAllStandardOutput();
        QVERIFY2(sockets.contains("timer:(keepalive"), sockets.constData());
    }

    // The keys of the login and the certificates: values the library takes, and those it
    // refuses with a reason.
    void loginAndCaKeys_data()
    {
        QTest::addColumn<QStringList>("imapKeys");
        QTest::addColumn<QStringList>("boxKeys");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("cafile");
        const QStringList login{"user=agent", "password=secret"};
        QTest::newRow("none: plain") << login << QStringList{} << true << "AUTH=PLAIN" << "";
        QTest::newRow("LOGIN in [imap]") << login + QStringList{"auth=LOGIN"} << QStringList{} << true << "AUTH=LOGIN" << "";
        QTest::newRow("the mailbox's own") << login + QStringList{"auth=LOGIN"} << QStringList{"auth=*"} << true << "AUTH=*" << "";
        QTest::newRow("small letters, blanks") << login << QStringList{"auth= plain "} << true << "AUTH=PLAIN" << "";
        QTest::newRow("NTLM") << login << QStringList{"auth=NTLM"} << false << "" << "";
        QTest::newRow("two") << login << QStringList{"auth=PLAIN LOGIN"} << false << "" << "";
        QTest::newRow("cafile relative to the file") << login + QStringList{"cafile=ca.pem"} << QStringList{} << true
                                                     << "AUTH=PLAIN" << "ca.pem";
        QTest::newRow("cafile missing") << login << QStringList{"cafile=nowhere.pem"} << false << "" << "";
    }

    void loginAndCaKeys()
    {
        QFETCH(QStringList, imapKeys);
        QFETCH(QStringList, boxKeys);
        QFETCH(bool, valid);
        QFETCH(QString, options);
        QFETCH(QString, cafile);
        QFile ca(Tmp.filePath("ca.pem"));
        QVERIFY(ca.open(QIODevice::WriteOnly) && ca.write("-----BEGIN CERTIFICATE-----\n") > 0);
        ca.close();
        agentqx::MailboxConfig box;
        QCOMPARE(LoadBox("imap://mail.example.com/INBOX", boxKeys, box, imapKeys), valid);
        if (!valid)
            return;
        QCOMPARE(QString::fromStdString(box.Imap.LoginOptions), options);
        QCOMPARE(QString::fromStdString(box.Imap.CaFile), cafile.isEmpty() ? QString() : Tmp.filePath(cafile));
    }

    // Every example of the library's configuration that the documentation gives loads as
    // it stands, and says what it means: no comment is left in a value. dist/agentqx.ini
    // also with every key it leaves commented out switched on.
    void documentedExamplesLoad()
    {
        const QString source = QStringLiteral(ORVEX_SOURCE_DIR);
        QStringList examples;
        QFile readme(source + "/mailagent/README.md");
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        const QRegularExpression block("```ini\\n(.*?)```", QRegularExpression::DotMatchesEverythingOption);
        for (auto it = block.globalMatch(text); it.hasNext();)
            examples << it.next().captured(1);
        QVERIFY(!examples.isEmpty());
        QFile dist(source + "/dist/agentqx.ini");
        QVERIFY(dist.open(QIODevice::ReadOnly));
        const QString shipped = QString::fromUtf8(dist.readAll());
        examples << shipped;
        QString switchedOn = shipped;
        switchedOn.replace(QRegularExpression("^;(\\[|[a-z_A-Z]+=)", QRegularExpression::MultilineOption), "\\1");
        QVERIFY(switchedOn != shipped);
        examples << switchedOn;

        for (int i = 0; i < examples.size(); ++i) {
            const QString path = Tmp.filePath(QStringLiteral("example%1.ini").arg(i));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // A cafile the example names may not exist here: the check of its value stays.
            f.write(QString(examples[i]).replace(QRegularExpression("^cafile=.*$", QRegularExpression::MultilineOption), "")
                        .toUtf8());
            f.close();
            agentqx::Config config;
            std::string error;
            QVERIFY2(agentqx::LoadConfig(path.toStdString(), Tmp.path().toStdString(), config, error),
                     qPrintable(QStringLiteral("example %1: %2").arg(i).arg(QString::fromStdString(error))));
            QStringList values{QString::fromStdString(config.Smtp.Host), QString::fromStdString(config.Smtp.User),
                               QString::fromStdString(config.Smtp.Password), QString::fromStdString(config.Smtp.From),
                               QString::fromStdString(config.Spool.Dir), QString::fromStdString(config.OutboxDir)};
            for (const auto& [letter, pattern] : config.Patterns)
                values << QString::fromStdString(pattern);
            for (const agentqx::MailboxConfig& box : config.Mailboxes)
                values << QString::fromStdString(box.Name) << QString::fromStdString(box.Line)
                       << QString::fromStdString(box.Maildir) << QString::fromStdString(box.Imap.User)
                       << QString::fromStdString(box.Imap.Password) << QString::fromStdString(box.Imap.Folder);
            for (const QString& value : values)
                QVERIFY2(!value.contains(';') && value == value.trimmed(),
                         qPrintable(QStringLiteral("example %1: \"%2\"").arg(i).arg(value)));
            if (!config.Mailboxes.empty()) {
                QCOMPARE(config.Mailboxes.size(), std::size_t(2));
                QCOMPARE(config.Mailboxes[1].Imap.Folder, std::string("Hlasové zprávy"));
                QCOMPARE(config.Mailboxes[1].Imap.Port, 993);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestMailAgentImapServers)
#include "test_mailagent_imap_servers.moc"
