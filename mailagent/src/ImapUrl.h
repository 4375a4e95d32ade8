// Where an IMAP mailbox lives: the [mailboxN] imap= URL taken apart, and the folder name
// as the IMAP conversation has to spell it.
#pragma once

#include <string>

namespace agentqx {

struct ImapLocation {
    std::string Host;          // a name, an IPv4 address or an IPv6 address (without brackets)
    int Port = 0;              // 0: the scheme's default
    bool ImplicitTls = false;  // imaps://
    std::string Folder;        // UTF-8, percent-decoded; INBOX when the URL names none
};

// imap://HOST[:PORT][/FOLDER] or imaps://... (scheme case-insensitive). The folder may be
// percent-encoded, and may hold UTF-8 as it is; it must be well-formed UTF-8 without
// control characters. No user or password in the URL (they have keys of their own), no
// query, fragment or ';' parameters. False with a reason that never repeats the URL.
bool ParseImapUrl(const std::string& url, ImapLocation& out, std::string& error);

// The host as a URL needs it: an IPv6 address in brackets.
std::string UrlHost(const std::string& host);

// The folder as an IMAP quoted string in modified UTF-7 (what EXAMINE takes): printable
// ASCII as it is, '&' as "&-", everything else base64 of UTF-16 between '&' and '-'.
// The folder must be well-formed UTF-8 (ParseImapUrl sees to that).
std::string ImapQuotedMailbox(const std::string& utf8Folder);

}  // namespace agentqx
