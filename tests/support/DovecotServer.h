// A real IMAP server for the tests: Debian's Dovecot (dovecot-imapd) with a configuration
// of its own in a temporary directory. Users come from a passwd file; their mail lives
// below the directory; one port speaks plain IMAP (with STARTTLS) on 127.0.0.1, another
// IMAP over TLS, with a certificate made by openssl for the run. Running as root, the
// mail processes get the uid of "nobody" (Dovecot refuses root for them).
//
// The server and every process it starts share a process group of their own: Stop ends
// them all, the logged-in sessions included (they outlive the master process otherwise),
// and Freeze stops them in place, so the server accepts connections and never answers.
//
// ImapClient puts messages in and changes them the way a mail client does, through
// Python's imaplib (APPEND, STORE, EXPUNGE, CREATE, DELETE).
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace orvex::test {

class DovecotServer {
public:
    struct User {
        QString Name;
        QString Password;  // plain, or already in a scheme of Dovecot's: "{SHA256}..."
    };

    DovecotServer();
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // True when /usr/sbin/dovecot and openssl are installed.
    static bool Installed();

    // Writes the configuration (the first time: users, certificate, free ports) and starts
    // the server; true once both ports greet. Started again after Stop, on the same ports
    // and with the same mail. rawLog: each user's sessions are also written to
    // ~/dovecot.rawlog/ (what the client sent, in *.in files).
    bool Start(const QList<User>& users = {{QStringLiteral("agent"), QStringLiteral("secret")}}, bool rawLog = false);
    // Ends the server and all its sessions; true once the ports refuse connections.
    bool Stop();
    // SIGSTOP / SIGCONT to every process of the server.
    void Freeze(bool frozen);
    bool Running() const;

    quint16 ImapPort = 0;   // plain, STARTTLS offered
    quint16 ImapsPort = 0;  // TLS from the start
    QString Dir() const { return Tmp.path(); }
    // The raw logs of one user's sessions: the commands the clients sent, oldest session first.
    QStringList RawCommands(const QString& user) const;
    // Dovecot's own log and what went wrong last, for a test that gave up.
    QString Log() const;
    // Dovecot's whole log.
    QString FullLog() const;
    QString Error;
    // Settings added at the end of the configuration (a later setting wins), before the
    // first Start: "auth_mechanisms = plain login cram-md5".
    QString ExtraConfig;

private:
    bool WriteConfig(const QList<User>& users, bool rawLog);
    bool Greets(quint16 port, int timeoutMs) const;
    void KillGroup(int signal);

    QTemporaryDir Tmp;
    QProcess Master;
    qint64 Group = 0;
    bool Configured = false;
};

// A mail client of the test server (Python's imaplib over the plain port).
class ImapClient {
public:
    ImapClient(quint16 port, QString user, QString password)
        : Port(port), User(std::move(user)), Password(std::move(password))
    {
    }
    // Appends a message (with an X-Message-Type header unless type is empty) to the folder
    // (UTF-8 name) and returns its UID, 0 on failure.
    quint32 Append(const QString& folder, const QString& type, const QString& subject = QStringLiteral("test"));
    // Adds (+) or takes away (-) a flag: Flag("INBOX", uid, "+\\Seen").
    bool Flag(const QString& folder, quint32 uid, const QString& change);
    bool Expunge(const QString& folder);
    bool Create(const QString& folder);
    bool Delete(const QString& folder);
    // The UIDVALIDITY of the folder, 0 on failure.
    quint32 UidValidity(const QString& folder);
    // The UIDs of the folder's messages that match an IMAP search ("UNSEEN", "ALL").
    QList<quint32> Search(const QString& folder, const QString& criteria);
    // Runs steps in one session, their fields separated by tabs: "append", FOLDER, TYPE,
    // SUBJECT; "flag", FOLDER, UID, CHANGE; "expunge", FOLDER; "create", FOLDER; "delete",
    // FOLDER; "uidvalidity", FOLDER; "search", FOLDER, CRITERIA. Each step's output line.
    bool Run(const QStringList& steps, QStringList* output = nullptr);
    QString Error;

private:
    quint16 Port;
    QString User;
    QString Password;
};

}  // namespace orvex::test
