/*
 * Runs a private Dovecot IMAP server for the tests and acts as a mail client against it.
 * WriteConfig builds everything in the temporary directory: the run, state and mail directories, a
 * passwd file, a certificate made by openssl, two distinct free ports and dovecot.conf. It does
 * this only once per object. Start then launches the master in the foreground in a session of its
 * own and polls until both ports answer. The master's pid is also the process-group id, so
 * KillGroup reaches every server process for Stop, Freeze and the destructor. ImapClient sends its
 * steps as a JSON array to an embedded imaplib script and reads back one "OK ..." line per step.
 */
#include "DovecotServer.h"

#include "Processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::test {

namespace {

const char* const DovecotProgram = "/usr/sbin/dovecot";

// Gives an empty string when the uid has no passwd entry, since getpwuid then returns null.
QString UserName(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Waits up to 60 s and succeeds only on a normal exit with code 0. On failure it puts the program
// path and its trimmed stderr into error, when error is given.
bool RunQuietly(const QString& program, const QStringList& args, QString* error = nullptr)
{
    QProcess p;
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = program + ": " + QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
    return ok;
}

// The steps of ImapClient, run by Python's imaplib. Folder names are UTF-8 and go to the
// server in modified UTF-7, encoded here independently of the library's own encoder.
const char* const ClientScript = R"PY(
import base64, imaplib, json, re, sys

def mutf7(name):
    out, pending = '', ''
    def flush():
        nonlocal out, pending
        if pending:
            b64 = base64.b64encode(pending.encode('utf-16-be')).decode().rstrip('=').replace('/', ',')
            out += '&' + b64 + '-'
            pending = ''
    for ch in name:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out += '&-' if ch == '&' else ch
        else:
            pending += ch
    flush()
    return out

def quoted(name):
    return '"' + mutf7(name).replace('\\', '\\\\').replace('"', '\\"') + '"'

def check(result):
    typ, data = result
    if typ != 'OK':
        raise SystemExit('refused: %r' % (data,))
    return data

port, user, password, steps = int(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
m = imaplib.IMAP4('127.0.0.1', port)
m.login(user, password)
for step in steps:
    op = step[0]
    if op == 'append':
        text = 'From: caller@example.com\r\nSubject: %s\r\n' % step[3]
        if step[2]:
            text += 'X-Message-Type: %s\r\n' % step[2]
        text += '\r\nbody\r\n'
        data = check(m.append(quoted(step[1]), None, None, text.encode('utf-8')))
        found = re.search(rb'APPENDUID (\d+) (\d+)', data[0])
        print('OK', found.group(2).decode() if found else '0')
    elif op == 'flag':
        check(m.select(quoted(step[1])))
        change = step[3]
        check(m.uid('STORE', step[2], change[0] + 'FLAGS', '(' + change[1:] + ')'))
        print('OK')
    elif op == 'expunge':
        check(m.select(quoted(step[1])))
        check(m.expunge())
        print('OK')
    elif op == 'create':
        check(m.create(quoted(step[1])))
        print('OK')
    elif op == 'delete':
        check(m.delete(quoted(step[1])))
        print('OK')
    elif op == 'search':
        check(m.select(quoted(step[1]), readonly=True))
        data = check(m.uid('SEARCH', None, step[2]))
        print('OK', data[0].decode())
    elif op == 'uidvalidity':
        data = check(m.status(quoted(step[1]), '(UIDVALIDITY)'))
        print('OK', re.search(rb'UIDVALIDITY (\d+)', data[0]).group(1).decode())
    sys.stdout.flush()
m.logout()
)PY";

}  // namespace

// QTemporaryDir replaces the XXXXXX with random characters and removes the directory, mail
// included, when the object goes.
DovecotServer::DovecotServer() : Tmp(QDir::tempPath() + QStringLiteral("/dovecot-XXXXXX")) {}

// Group is nonzero only between a successful Start and Stop. A group frozen by Freeze is
// continued, then killed, and the master is waited for up to 3 s so the QProcess is not destroyed
// while it still runs.
DovecotServer::~DovecotServer()
{
    if (Group > 0) {
        KillGroup(SIGCONT);
        KillGroup(SIGKILL);
    }
    if (Master.state() != QProcess::NotRunning)
        Master.waitForFinished(3000);
}

bool DovecotServer::Installed()
{
    return QFileInfo::exists(QString::fromLatin1(DovecotProgram)) && QFileInfo::exists(QStringLiteral("/usr/bin/openssl"));
}

// A negative pid makes kill signal the whole process group. The check matters because -0 is 0, and
// kill with 0 would signal the tests' own group.
void DovecotServer::KillGroup(int signal)
{
    if (Group > 0)
        ::kill(static_cast<pid_t>(-Group), signal);
}

bool DovecotServer::WriteConfig(const QList<User>& users, bool rawLog)
{
    const QString dir = Tmp.path();
    // Mail processes must not run as root: as root the users get nobody's uid; as anyone
    // else everything runs as that user.
    const bool root = ::geteuid() == 0;
    // The same uid and gid go into every passwd line and every chown below, so Dovecot finds the
    // mail files owned by the user it runs as.
    const uid_t uid = root ? 65534 : ::getuid();
    const gid_t gid = root ? 65534 : ::getgid();
    // The real user's name, used below as both the login and the internal user when not running as
    // root.
    const QString self = UserName(::getuid());
    // QTemporaryDir creates the directory readable by its owner only, and mail processes running
    // under another uid must be able to enter it.
    if (::chmod(QFile::encodeName(dir).constData(), 0755) != 0) {
        Error = QStringLiteral("cannot open up %1").arg(dir);
        return false;
    }
    for (const QString& sub : {QStringLiteral("run"), QStringLiteral("state"), QStringLiteral("mail")})
        if (!QDir().mkpath(dir + "/" + sub)) {
            Error = QStringLiteral("cannot make %1/%2").arg(dir, sub);
            return false;
        }
    QString passwd;
    for (const User& user : users) {
        const QString home = dir + "/mail/" + user.Name;
        // With rawLog, this creates both the home and its dovecot.rawlog subdirectory; without it,
        // only the home.
        QDir().mkpath(home + (rawLog ? "/dovecot.rawlog" : ""));
        // Only paths that exist are handed over, so the rawlog directory is skipped when it was
        // not made. The shared mail directory is chowned again for each user.
        for (const QString& path : {dir + "/mail", home, home + "/dovecot.rawlog"})
            if (QFileInfo::exists(path) && ::chown(QFile::encodeName(path).constData(), uid, gid) != 0) {
                Error = QStringLiteral("cannot hand %1 to uid %2").arg(path).arg(uid);
                return false;
            }
        // A password beginning with "{" is taken to carry a Dovecot scheme already; anything else
        // is marked plain, so "secret" becomes "{PLAIN}secret".
        const QString password = user.Password.startsWith('{') ? user.Password : "{PLAIN}" + user.Password;
        // The fields are name:password:uid:gid:(empty):home, for example
        // "agent:{PLAIN}secret:1000:1000::<dir>/mail/agent".
        passwd += QStringLiteral("%1:%2:%3:%4::%5\n").arg(user.Name, password).arg(uid).arg(gid).arg(home);
    }
    QFile users_file(dir + "/passwd");
    if (!users_file.open(QIODevice::WriteOnly) || users_file.write(passwd.toUtf8()) < 0) {
        Error = QStringLiteral("cannot write the user list");
        return false;
    }
    users_file.close();

    // Makes a self-signed P-256 certificate for CN=localhost, valid for two days. The key is left
    // unencrypted (-nodes) so Dovecot can load it without a passphrase. Any failure text lands in
    // Error.
    if (!RunQuietly(QStringLiteral("/usr/bin/openssl"),
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                     dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=localhost"},
                    &Error))
        return false;

    // The second port is drawn again until it differs from the first, because two listeners cannot
    // share one port.
    ImapPort = FreePort();
    ImapsPort = FreePort();
    while (ImapsPort == ImapPort)
        ImapsPort = FreePort();
    // The placeholders are the directory, the login user, the internal user and the two ports. As
    // root these users are Dovecot's own dovenull and dovecot accounts; otherwise both are the
    // current user. Each user's Maildir lies under the home given in the passwd file.
    QString conf = QStringLiteral(R"(# Written by the tests: one Dovecot of their own, nothing of the system's.
base_dir = %1/run
state_dir = %1/state
instance_name = orvex-test
listen = 127.0.0.1
protocols = imap
log_path = %1/dovecot.log
ssl = yes
ssl_cert = <%1/cert.pem
ssl_key = <%1/key.pem
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_failure_delay = 0
mail_location = maildir:~/Maildir
mail_max_userip_connections = 200
first_valid_uid = 1
first_valid_gid = 1
default_login_user = %2
default_internal_user = %3
passdb {
  driver = passwd-file
  args = scheme=PLAIN %1/passwd
}
userdb {
  driver = passwd-file
  args = %1/passwd
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = %4
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %5
    ssl = yes
  }
}
# Wrong passwords are answered at once: no failure delay, no growing penalty per address.
service anvil {
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
)")
                       .arg(dir, root ? QStringLiteral("dovenull") : self, root ? QStringLiteral("dovecot") : self)
                       .arg(ImapPort)
                       .arg(ImapsPort);
    // Sends each imap session through script-login with rawlog, which writes the session into the
    // user's dovecot.rawlog directory made above.
    if (rawLog)
        conf += QStringLiteral(R"(service imap {
  executable = imap postlogin
}
service postlogin {
  executable = script-login -d rawlog
  unix_listener postlogin {
  }
}
)");
    // Appended last, so any setting in ExtraConfig replaces the same setting written above.
    conf += ExtraConfig + "\n";
    QFile f(dir + "/dovecot.conf");
    if (!f.open(QIODevice::WriteOnly) || f.write(conf.toUtf8()) < 0) {
        Error = QStringLiteral("cannot write dovecot.conf");
        return false;
    }
    return true;
}

// On the plain port, a connection alone is not enough: a full line starting with "* OK" must
// arrive. The timer starts only after the connection is made, so one call can take up to about
// twice timeoutMs.
bool DovecotServer::Greets(quint16 port, int timeoutMs) const
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // On the TLS port, only the accepted TCP connection is checked.
    if (port == ImapsPort)
        return true;  // the greeting comes inside TLS
    QByteArray greeting;
    QElapsedTimer t;
    t.start();
    while (!greeting.contains('\n') && t.elapsed() < timeoutMs && socket.waitForReadyRead(timeoutMs - t.elapsed()))
        greeting += socket.readAll();
    return greeting.startsWith("* OK");
}

bool DovecotServer::Start(const QList<User>& users, bool rawLog)
{
    if (!Installed()) {
        Error = QStringLiteral("dovecot (dovecot-imapd) or openssl is not installed");
        return false;
    }
    if (!Tmp.isValid()) {
        Error = QStringLiteral("no temporary directory");
        return false;
    }
    // After the first success, later Starts reuse the ports, users and certificate already
    // written, and ignore the users and rawLog passed to them.
    if (!Configured && !WriteConfig(users, rawLog))
        return false;
    Configured = true;
    // A master killed before leaves its pid file; its number may belong to another process now.
    QFile::remove(Tmp.filePath(QStringLiteral("run/master.pid")));
    // -F keeps the master in the foreground, so QProcess tracks its lifetime; -c makes it read
    // only this run's configuration.
    Master.setProgram(QString::fromLatin1(DovecotProgram));
    Master.setArguments({QStringLiteral("-F"), QStringLiteral("-c"), Tmp.filePath(QStringLiteral("dovecot.conf"))});
    // With the channels merged, readAll after an early exit returns stdout and stderr together for
    // the error message below.
    Master.setProcessChannelMode(QProcess::MergedChannels);
    // A process group of its own, so that every process of the server can be reached; and
    // no server left behind by a test that crashed (its sessions end with their clients).
    Master.setChildProcessModifier([] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    Master.start();
    if (!Master.waitForStarted(5000)) {
        Error = QStringLiteral("dovecot did not start: ") + Master.errorString();
        return false;
    }
    // After setsid, the master's pid is also the id of its process group.
    Group = Master.processId();
    QElapsedTimer t;
    t.start();
    // Polls for up to 15 s. If the master exits early, the attempt ends with its output and the
    // tail of the log. Otherwise each round tries both ports with 500 ms limits, then sleeps 50
    // ms.
    while (t.elapsed() < 15000) {
        if (Master.state() == QProcess::NotRunning) {
            Error = QStringLiteral("dovecot ended: ") + QString::fromLocal8Bit(Master.readAll()) + Log();
            return false;
        }
        if (Greets(ImapPort, 500) && Greets(ImapsPort, 500))
            return true;
        QThread::msleep(50);
    }
    Error = QStringLiteral("dovecot does not greet on port %1: ").arg(ImapPort) + Log();
    return false;
}

// SIGCONT comes first so a frozen group is woken before it is killed. Group is reset so that later
// Freeze or destructor calls signal nothing until the next Start. Only the plain port is probed;
// success means it refused a connection within 5 s.
bool DovecotServer::Stop()
{
    KillGroup(SIGCONT);
    KillGroup(SIGKILL);
    Master.waitForFinished(5000);
    Group = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, ImapPort);
        if (!probe.waitForConnected(200))
            return true;
        probe.abort();
        QThread::msleep(50);
    }
    Error = QStringLiteral("port %1 still takes connections").arg(ImapPort);
    return false;
}

// Does nothing while Group is 0, that is, before Start or after Stop.
void DovecotServer::Freeze(bool frozen)
{
    KillGroup(frozen ? SIGSTOP : SIGCONT);
}

bool DovecotServer::Running() const
{
    return Master.state() == QProcess::Running;
}

// Reads the *.in files in name order and skips any that cannot be opened. Gives an empty list when
// the user's rawlog directory does not exist.
QStringList DovecotServer::RawCommands(const QString& user) const
{
    QStringList out;
    const QDir raw(Tmp.filePath(QStringLiteral("mail/") + user + QStringLiteral("/dovecot.rawlog")));
    for (const QString& name : raw.entryList({QStringLiteral("*.in")}, QDir::Files, QDir::Name)) {
        QFile f(raw.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out << QString::fromUtf8(f.readAll());
    }
    return out;
}

// Keeps only the last 4000 characters, so error messages stay short. Gives an empty string when
// the log cannot be opened.
QString DovecotServer::Log() const
{
    QFile f(Tmp.filePath(QStringLiteral("dovecot.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).right(4000) : QString();
}

QString DovecotServer::FullLog() const
{
    QFile f(Tmp.filePath(QStringLiteral("dovecot.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Each step is split at tabs into a JSON array, so "flag\tINBOX\t7\t+\\Seen" becomes
// ["flag","INBOX","7","+\\Seen"]. The compact list goes as one argument to python3 running the
// script. The run has 30 s; on failure its stderr lands in Error. Empty output lines are dropped.
bool ImapClient::Run(const QStringList& steps, QStringList* output)
{
    QJsonArray list;
    for (const QString& step : steps) {
        QJsonArray parts;
        for (const QString& part : step.split(QLatin1Char('\t')))
            parts.append(part);
        list.append(parts);
    }
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), QString::fromUtf8(ClientScript), QString::number(Port), User, Password,
             QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        Error = QString::fromUtf8(p.readAllStandardError()).trimmed();
        return false;
    }
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return true;
}

quint32 ImapClient::Append(const QString& folder, const QString& type, const QString& subject)
{
    QStringList out;
    // The script prints "OK <uid>" from the server's APPENDUID, so "OK 42" gives 42. The result is
    // 0 when the server sent no APPENDUID or the run failed.
    if (!Run({QStringLiteral("append\t%1\t%2\t%3").arg(folder, type, subject)}, &out) || out.isEmpty())
        return 0;
    return out.first().section(QLatin1Char(' '), 1, 1).toUInt();
}

bool ImapClient::Flag(const QString& folder, quint32 uid, const QString& change)
{
    // The script turns a change such as "+\\Seen" into a UID STORE of +FLAGS (\Seen).
    return Run({QStringLiteral("flag\t%1\t%2\t%3").arg(folder).arg(uid).arg(change)});
}

bool ImapClient::Expunge(const QString& folder)
{
    return Run({QStringLiteral("expunge\t") + folder});
}

bool ImapClient::Create(const QString& folder)
{
    return Run({QStringLiteral("create\t") + folder});
}

bool ImapClient::Delete(const QString& folder)
{
    return Run({QStringLiteral("delete\t") + folder});
}

quint32 ImapClient::UidValidity(const QString& folder)
{
    QStringList out;
    if (!Run({QStringLiteral("uidvalidity\t") + folder}, &out) || out.isEmpty())
        return 0;
    // The second space-separated field of "OK <n>" is the UIDVALIDITY; a missing or non-numeric
    // field gives 0.
    return out.first().section(QLatin1Char(' '), 1, 1).toUInt();
}

QList<quint32> ImapClient::Search(const QString& folder, const QString& criteria)
{
    QStringList out;
    QList<quint32> uids;
    if (!Run({QStringLiteral("search\t%1\t%2").arg(folder, criteria)}, &out) || out.isEmpty())
        return uids;
    // mid(3) drops the "OK " prefix, so "OK 3 5 8" gives 3, 5 and 8, while a bare "OK" with no
    // matches gives an empty list.
    for (const QString& uid : out.first().mid(3).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        uids << uid.toUInt();
    return uids;
}

}  // namespace orvex::test
