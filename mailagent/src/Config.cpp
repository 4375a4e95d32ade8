/*
 * Reads the INI configuration into a Config and checks each value, stopping at the first bad one
 * with a reason that names its section. LoadConfig chooses the file through ConfigurationSource,
 * then fills SMTP, outbox, spool and the type patterns, and reads [imap] as the defaults for IMAP
 * mailboxes. It then visits the mailboxN sections in ascending numeric order. Each IMAP mailbox
 * copies those defaults and overlays its own keys through ReadImapKeys. Relative paths are
 * resolved against the directory of path, even when a credential copy was read, and out is
 * assigned only on success.
 */
#include "Config.h"

#include "ImapUrl.h"
#include "Platform.h"

// Debian's header keeps the template bodies behind SI_IMPLEMENTATION.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <unistd.h>

namespace agentqx {

namespace {

// A null pointer gives "". Leading and trailing isspace characters are removed, so "  7 \t"
// becomes "7" and an all-blank value becomes "".
std::string Trimmed(const char* text)
{
    std::string s = text ? text : "";
    const auto notBlank = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notBlank));
    // The reverse iterator's base() points just past the last non-blank character, so erasing from
    // there to the end drops only the trailing blanks.
    s.erase(std::find_if(s.rbegin(), s.rend(), notBlank).base(), s.end());
    return s;
}

std::string DirectoryOf(const std::string& path)
{
    // No separator means the file is in the current directory. max(slash, 1) keeps a separator at
    // index 0, so a file at the root gives that separator rather than "", while "conf/a.ini" gives
    // "conf".
    const auto slash = LastSeparator(path);
    return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

std::string Resolved(const std::string& base, const std::string& path)
{
    // An empty path stays empty, so callers can still tell "not set" from a resolved directory.
    if (path.empty() || IsAbsolutePath(path))
        return path;
    return base + "/" + path;
}

bool ParseLong(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // Base 10, and the whole text must be consumed: "12x" is refused, and so is "" (checked
    // above).
    const long v = std::strtol(text.c_str(), &end, 10);
    if (!end || *end != '\0')
        return false;
    value = v;
    return true;
}

// "mailbox12" -> 12; anything else -> -1.
long MailboxIndex(const char* section)
{
    static const char prefix[] = "mailbox";
    // 7, the prefix without its terminating NUL.
    const std::size_t n = sizeof(prefix) - 1;
    std::string name = section ? section : "";
    // "mailbox" alone has no number and is not a mailbox section.
    if (name.size() <= n)
        return -1;
    // The prefix is compared case-insensitively, so "MailBox3" gives 3.
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i])
            return -1;
    long index = -1;
    // "mailbox-1" fails the index check and gives -1, while "mailbox007" gives 7.
    return ParseLong(name.substr(n), index) && index >= 0 ? index : -1;
}

// A positive number of seconds, at most max, with a decimal point whatever the process
// locale; a missing key keeps value.
bool ParseSeconds(const std::string& text, double& value, double max = 86400)
{
    // An empty text means the key is absent: value keeps whatever default it held, and that counts
    // as success.
    if (text.empty())
        return true;
    double v = 0;
    // from_chars always reads a decimal point, whatever the locale, so "1,5" stops at the comma
    // and fails the end check below.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // !(v > 0) also refuses NaN. "0" is refused, and with max 3600 the value "3600" is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || !(v > 0) || v > max)
        return false;
    value = v;
    return true;
}

// The IMAP keys of one section over the defaults given: false with a reason for a bad value.
bool ReadImapKeys(const CSimpleIniA& ini, const char* section, const std::string& base, ImapConfig& imap,
                  std::string& error)
{
    const std::string where = std::string("[") + section + "] ";
    long number = 0;
    // Each absent key leaves imap untouched, so for [imap] the struct defaults stay, and for a
    // mailbox the copied [imap] values stay.
    const std::string tls = Trimmed(ini.GetValue(section, "tls", ""));
    if (!tls.empty()) {
        if (!ParseLong(tls, number) || number < 0 || number > 2) {
            error = where + "tls must be 0, 1 or 2";
            return false;
        }
        imap.Tls = static_cast<int>(number);
    }
    const std::string verify = Trimmed(ini.GetValue(section, "verify", ""));
    if (!verify.empty()) {
        if (!ParseLong(verify, number) || (number != 0 && number != 1)) {
            error = where + "verify must be 0 or 1";
            return false;
        }
        imap.VerifyPeer = number != 0;
    }
    if (!ParseSeconds(Trimmed(ini.GetValue(section, "timeout", "")), imap.TimeoutSeconds, 3600)) {
        error = where + "timeout must be seconds above 0, at most 3600";
        return false;
    }
    if (!ParseSeconds(Trimmed(ini.GetValue(section, "poll", "")), imap.PollSeconds)) {
        error = where + "poll must be seconds above 0, at most 86400";
        return false;
    }
    const std::string auth = Trimmed(ini.GetValue(section, "auth", ""));
    if (!auth.empty()) {
        std::string upper = auth;
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        if (upper != "PLAIN" && upper != "LOGIN" && upper != "*") {
            error = where + "auth must be PLAIN, LOGIN or *";
            return false;
        }
        // The check is case-insensitive and the stored form is upper case: "plain" becomes
        // "AUTH=PLAIN".
        imap.LoginOptions = "AUTH=" + upper;
    }
    // A present but blank cafile resolves to "", skips the readability check and clears CaFile. A
    // mailbox can therefore drop an [imap] cafile with "cafile=".
    if (const char* cafile = ini.GetValue(section, "cafile", nullptr)) {
        const std::string path = Resolved(base, Trimmed(cafile));
        // Readability is checked only here, at load time, with access().
        if (!path.empty() && ::access(path.c_str(), R_OK) != 0) {
            error = where + "cafile '" + path + "' cannot be read";
            return false;
        }
        imap.CaFile = path;
    }
    if (const char* user = ini.GetValue(section, "user", nullptr))
        imap.User = Trimmed(user);
    if (const char* password = ini.GetValue(section, "password", nullptr))
        imap.Password = password;
    return true;
}

// [mailboxN] imap=URL over the [imap] defaults.
bool ReadImapMailbox(const CSimpleIniA& ini, const char* section, const std::string& base, const std::string& url,
                     const ImapConfig& defaults, ImapConfig& imap, std::string& error)
{
    ImapLocation location;
    std::string reason;
    // The URL is checked before any other key, so a bad URL is the error reported even when other
    // keys are also bad.
    if (!ParseImapUrl(url, location, reason)) {
        error = std::string("[") + section + "] imap " + reason;
        return false;
    }
    imap = defaults;
    if (!ReadImapKeys(ini, section, base, imap, error))
        return false;
    // A URL scheme that means TLS from the start overrides any tls key.
    if (location.ImplicitTls)
        imap.Tls = 2;
    imap.Host = location.Host;
    // A URL port of 0 means none was given. Then tls=2 gives 993 and anything else gives 143.
    imap.Port = location.Port ? location.Port : imap.Tls == 2 ? 993 : 143;
    imap.Folder = location.Folder;
    // The user is checked only after the overlay, so it may come from this section or from [imap].
    if (imap.User.empty()) {
        error = std::string("[") + section + "] needs a user (user= there or in [imap])";
        return false;
    }
    return true;
}

}  // namespace

std::string ConfigurationSource(const std::string& path)
{
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    const auto slash = LastSeparator(path);
    // The copy's name is the last component of path: "/etc/x/agentqx.ini" is looked for as
    // "<credentials>/agentqx.ini".
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // If the variable is unset or empty, or path ends in a separator, path itself is read. An
    // unreadable copy also falls back to path.
    if (!credentials || !*credentials || name.empty())
        return path;
    const std::string copy = std::string(credentials) + "/" + name;
    return ::access(copy.c_str(), R_OK) == 0 ? copy : path;
}

bool LoadConfig(const std::string& path, const std::string& workDir, Config& out, std::string& error)
{
    // The SimpleIni flags ask for UTF-8 text, no duplicate keys and no multi-line values.
    CSimpleIniA ini(true, false, false);
    if (path.empty() || ini.LoadFile(ConfigurationSource(path).c_str()) != SI_OK) {
        // The message names path, not the credential copy that may have been tried.
        error = "cannot read configuration file '" + path + "'";
        return false;
    }
    const std::string base = DirectoryOf(path);
    // Filled locally so that any early return leaves out unchanged.
    Config config;

    SmtpConfig& smtp = config.Smtp;
    smtp.Host = Trimmed(ini.GetValue("smtp", "host", ""));
    long number = 0;
    // A tls that is not a number is ignored and leaves Tls at 0. Only a number outside 0..2 is an
    // error.
    if (ParseLong(Trimmed(ini.GetValue("smtp", "tls", "0")), number)) {
        if (number < 0 || number > 2) {
            error = "[smtp] tls must be 0, 1 or 2";
            return false;
        }
        smtp.Tls = static_cast<int>(number);
    }
    // The default port follows tls: 465 for 2 and 25 otherwise. An explicit port set below
    // replaces it.
    smtp.Port = smtp.Tls == 2 ? 465 : 25;
    if (ParseLong(Trimmed(ini.GetValue("smtp", "port", "")), number)) {
        if (number <= 0 || number > 65535) {
            error = "[smtp] port out of range";
            return false;
        }
        smtp.Port = static_cast<int>(number);
    }
    // verify defaults to 1, and any non-zero number turns verification on.
    if (ParseLong(Trimmed(ini.GetValue("smtp", "verify", "1")), number))
        smtp.VerifyPeer = number != 0;
    // Only a whole positive number replaces the 10 s default. Anything else is ignored without an
    // error.
    if (ParseLong(Trimmed(ini.GetValue("smtp", "timeout", "")), number) && number > 0)
        smtp.TimeoutSeconds = number;
    smtp.User = Trimmed(ini.GetValue("smtp", "user", ""));
    smtp.Password = ini.GetValue("smtp", "password", "");
    const std::string from = Trimmed(ini.GetValue("smtp", "from", ""));
    if (!from.empty())
        smtp.From = from;

    const std::string outbox = Trimmed(ini.GetValue("outbox", "dir", ""));
    if (!outbox.empty())
        config.OutboxDir = Resolved(base, outbox);
    else if (!workDir.empty())
        config.OutboxDir = workDir + "/outbox";

    SpoolConfig& spool = config.Spool;
    const std::string spoolDir = Trimmed(ini.GetValue("spool", "dir", ""));
    // With no dir key, the spool is "spool" in the directory of the configuration file.
    spool.Dir = Resolved(base, spoolDir.empty() ? std::string("spool") : spoolDir);
    if (!ParseSeconds(Trimmed(ini.GetValue("spool", "retry", "")), spool.RetrySeconds)
        || !ParseSeconds(Trimmed(ini.GetValue("spool", "retry_max", "")), spool.RetryMaxSeconds)) {
        error = "[spool] retry and retry_max must be seconds above 0";
        return false;
    }
    if (!ParseSeconds(Trimmed(ini.GetValue("spool", "give_up", "")), spool.GiveUpSeconds, 30 * 86400.0)) {
        error = "[spool] give_up must be seconds above 0, at most 30 days";
        return false;
    }
    // A retry_max below retry is raised to it: retry=30 with retry_max=10 gives 30.
    spool.RetryMaxSeconds = std::max(spool.RetryMaxSeconds, spool.RetrySeconds);

    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys("types", keys);
    for (const auto& key : keys) {
        const std::string letter = Trimmed(key.pItem);
        const std::string pattern = Trimmed(ini.GetValue("types", key.pItem, ""));
        // Keys longer than one character and empty patterns are skipped without an error.
        if (letter.size() == 1 && !pattern.empty())
            config.Patterns[letter[0]] = pattern;
    }

    ImapConfig imapDefaults;
    // [imap] is read even when no mailbox uses IMAP, so a bad value there still fails the load.
    if (!ReadImapKeys(ini, "imap", base, imapDefaults, error))
        return false;

    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    // The section names point into the ini object's storage, which lives until this function
    // returns.
    std::vector<std::pair<long, const char*>> boxes;
    for (const auto& section : sections) {
        const long index = MailboxIndex(section.pItem);
        if (index >= 0)
            boxes.emplace_back(index, section.pItem);
    }
    // Sorted by number, so mailbox2 comes before mailbox10. Sections like mailbox1 and mailbox01
    // are both kept, ordered by pointer.
    std::sort(boxes.begin(), boxes.end());
    for (const auto& [index, section] : boxes) {
        MailboxConfig box;
        // With no name key, the section name itself is used.
        box.Name = Trimmed(ini.GetValue(section, "name", section));
        box.Line = Trimmed(ini.GetValue(section, "line", ""));
        const std::string maildir = Trimmed(ini.GetValue(section, "maildir", ""));
        const std::string imap = Trimmed(ini.GetValue(section, "imap", ""));
        // The equality holds when both keys are missing or both are given, and both cases are
        // refused.
        if (box.Line.empty() || maildir.empty() == imap.empty()) {
            error = std::string("[") + section + "] needs line and either maildir or imap";
            return false;
        }
        if (!imap.empty()) {
            box.OnImap = true;
            if (!ReadImapMailbox(ini, section, base, imap, imapDefaults, box.Imap, error))
                return false;
        } else {
            box.Maildir = Resolved(base, maildir);
        }
        config.Mailboxes.push_back(std::move(box));
    }

    out = std::move(config);
    return true;
}

}  // namespace agentqx
