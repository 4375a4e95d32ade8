#include "ImapUrl.h"

#include "Text.h"

#include <cctype>
#include <charconv>

namespace agentqx {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix, std::size_t& length)
{
    length = 0;
    for (; prefix[length]; ++length)
        if (length >= text.size()
            || std::tolower(static_cast<unsigned char>(text[length])) != static_cast<unsigned char>(prefix[length]))
            return false;
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool PercentDecoded(const std::string& text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Raw bytes of 0x80 and above pass as they are, so unencoded UTF-8 is allowed.
        if (c <= 0x20 || c == 0x7F)
            return false;  // a blank or a control character must be percent-encoded
        if (c != '%') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Needs two characters after "%": "a%2F" decodes to "a/", while "a%2" is refused. Decoded
        // bytes may be anything; IsFolderText judges them afterwards.
        if (i + 2 >= text.size())
            return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

bool IsHostName(const std::string& host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
    return true;
}

bool IsIpv6Literal(const std::string& host)
{
    // Hex digits, ":" and "." (for an IPv4 tail), with at least one ":".
    if (host.empty() || host.find(':') == std::string::npos)
        return false;
    for (char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
            return false;
    return true;
}

// A folder name the server can be asked for: no control characters once decoded.
bool IsFolderText(const std::string& utf8)
{
    std::u32string points;
    if (!DecodeUtf8(utf8, points))
        return false;
    for (char32_t cp : points)
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            return false;
    return true;
}

void AppendModifiedBase64(std::string& out, const std::u16string& units)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    unsigned long bits = 0;
    int count = 0;
    for (char16_t unit : units) {
        bits = bits << 16 | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
        // Keeps only the bits not yet written, so bits stays under 22 bits and never overflows.
        bits &= (1UL << count) - 1;
    }
    if (count > 0)
        out.push_back(alphabet[(bits << (6 - count)) & 63]);
}

}  // namespace

bool ParseImapUrl(const std::string& url, ImapLocation& out, std::string& error)
{
    // Works on a local copy, so out is untouched on failure.
    ImapLocation location;
    std::size_t schemeLength = 0;
    if (StartsWithNoCase(url, "imaps://", schemeLength)) {
        location.ImplicitTls = true;
    } else if (!StartsWithNoCase(url, "imap://", schemeLength)) {
        error = "is not an imap:// or imaps:// URL";
        return false;
    }
    const std::string rest = url.substr(schemeLength);
    if (rest.find_first_of("?#") != std::string::npos) {
        error = "has a query or fragment, which an IMAP mailbox does not take";
        return false;
    }
    const std::size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (authority.find('@') != std::string::npos) {
        error = "names a user in the URL; use the keys user and password";
        return false;
    }

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "has an unclosed IPv6 address";
            return false;
        }
        // The host is stored without brackets; "[::1]" keeps Port 0.
        location.Host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            error = "has text after the IPv6 address";
            return false;
        }
        hasPort = !after.empty();
        if (hasPort)
            portText = after.substr(1);
        if (!IsIpv6Literal(location.Host)) {
            error = "has a malformed IPv6 address";
            return false;
        }
    } else {
        // A second colon stays in portText and fails the number check, as in "h:1:2"; "h:" gives
        // empty port text and fails too.
        const std::size_t colon = authority.find(':');
        location.Host = authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort)
            portText = authority.substr(colon + 1);
        if (!IsHostName(location.Host)) {
            error = "has no valid host name";
            return false;
        }
    }
    if (hasPort) {
        int port = 0;
        // from_chars takes no sign or blanks, and the range check refuses "0" and "65536".
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port <= 0
            || port > 65535) {
            error = "has a port that is not a number from 1 to 65535";
            return false;
        }
        location.Port = port;
    }

    // Checked on the raw path, so "%3B" stays part of the name.
    if (path.find(';') != std::string::npos) {
        error = "has ';' parameters; percent-encode a ';' that belongs to the folder name";
        return false;
    }
    std::string folder;
    if (!PercentDecoded(path, folder)) {
        error = "has a blank, a control character or a bad %-escape in the folder";
        return false;
    }
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    if (!IsFolderText(folder)) {
        error = "has a folder name that is not UTF-8 text";
        return false;
    }
    location.Folder = folder.empty() ? std::string("INBOX") : folder;
    out = std::move(location);
    return true;
}

std::string UrlHost(const std::string& host)
{
    // IsHostName lets no ":" through, so a ":" marks an IPv6 address.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string ImapQuotedMailbox(const std::string& utf8Folder)
{
    std::u32string points;
    DecodeUtf8(utf8Folder, points);
    std::string encoded;
    std::u16string pending;
    const auto flush = [&] {
        if (pending.empty())
            return;
        encoded.push_back('&');
        AppendModifiedBase64(encoded, pending);
        encoded.push_back('-');
        pending.clear();
    };
    // Printable ASCII closes any pending run, so consecutive other code points share one "&...-"
    // run.
    for (char32_t cp : points) {
        if (cp >= 0x20 && cp <= 0x7E) {
            flush();
            encoded += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
        } else if (cp > 0xFFFF) {
            // A code point above U+FFFF becomes a surrogate pair: U+1F600 gives v = 0xF600, then
            // 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            pending.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            pending.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            pending.push_back(static_cast<char16_t>(cp));
        }
    }
    flush();
    std::string quoted = "\"";
    for (char c : encoded) {
        // The base64 alphabet holds neither '"' nor '\', so only such characters written as ASCII
        // get escaped: a"b becomes "a\"b".
        if (c == '"' || c == '\\')
            quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

}  // namespace agentqx
