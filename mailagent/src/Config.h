// The library's own configuration file: SMTP server, delivery address patterns and the
// mailboxes, each a Maildir directory or a folder on an IMAP server.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace agentqx {

struct SmtpConfig {
    std::string Host;          // empty: mails go to the outbox directory
    int Port = 25;
    int Tls = 0;               // 0 plain, 1 STARTTLS required, 2 TLS from the start (smtps)
    bool VerifyPeer = true;
    std::string User;
    std::string Password;
    std::string From = "orvex-agent@localhost";
    long TimeoutSeconds = 10;  // for connecting and for each whole delivery attempt
};

// Mails waiting for the SMTP server, and how often they are tried again.
struct SpoolConfig {
    std::string Dir;              // default: "spool" beside the configuration file
    double RetrySeconds = 1;      // first wait after a failed attempt, doubled after each
    double RetryMaxSeconds = 60;  // the longest wait
    // How long a mail the server refuses for good (5xx) is still tried before it is set
    // aside: a relay refuses everything while it is misconfigured, and that must not cost
    // the mails accepted meanwhile.
    double GiveUpSeconds = 3 * 86400.0;
};

// A folder on an IMAP server: [mailboxN] imap=URL, with [imap] giving the defaults of
// every other key (each may also be set in the mailbox's own section).
struct ImapConfig {
    std::string Host;
    int Port = 143;               // 993 with Tls 2
    int Tls = 1;                  // 0 plain, 1 STARTTLS required, 2 TLS from the start (imaps)
    bool VerifyPeer = true;
    std::string User;
    std::string Password;
    std::string Folder = "INBOX"; // UTF-8
    double TimeoutSeconds = 10;   // for connecting and logging in, and for each answer
    double PollSeconds = 10;      // between two looks at the folder
    // The login: the SASL mechanism libcurl is told to use ("AUTH=PLAIN", "AUTH=LOGIN"), or
    // "AUTH=*" for libcurl's own choice among what the server offers. PLAIN by default:
    // every server offers it over TLS, while the mechanism libcurl likes best (CRAM-MD5,
    // NTLM, GSSAPI) may be offered and then refused.
    std::string LoginOptions = "AUTH=PLAIN";
    std::string CaFile;           // PEM certificates of the CAs to trust; empty: the system's
};

struct MailboxConfig {
    std::string Name;
    std::string Line;          // the exchange's line number the mailbox belongs to
    std::string Maildir;       // a Maildir with new/ and cur/, or (OnImap) a folder:
    bool OnImap = false;
    ImapConfig Imap;
};

struct Config {
    SmtpConfig Smtp;
    std::string OutboxDir;
    SpoolConfig Spool;
    std::map<char, std::string> Patterns;  // address type letter -> recipient pattern with %s
    std::vector<MailboxConfig> Mailboxes;
};

// Reads the file at path (UTF-8). Relative directories are taken from the file's own
// directory; a missing outbox directory defaults to <workDir>/outbox. Returns false and
// a reason when the file cannot be read, names a mailbox without line, or with neither or
// both of maildir and imap, an IMAP mailbox with a bad URL or no user, or has a bad
// port, tls, verify, timeout, poll, auth, cafile or retry value. The reason never holds a password.
// systemd hands a service a file only root may read as a credential: when the directory
// $CREDENTIALS_DIRECTORY holds a file of the same name as path, that copy is read (the
// unit's LoadCredential=agentqx.ini:/etc/orvex-agent/agentqx.ini); otherwise path.
std::string ConfigurationSource(const std::string& path);

bool LoadConfig(const std::string& path, const std::string& workDir, Config& out, std::string& error);

}  // namespace agentqx
