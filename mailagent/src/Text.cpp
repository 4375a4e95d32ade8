/*
 * Converts text between Windows-1250 and UTF-8 and builds the pieces of an Internet mail message:
 * base64, encoded-word header values, CR LF line ends and the Date header. Both code-page
 * conversions hand the work to Recode with a function that measures one input character: one byte
 * for Windows-1250, one UTF-8 sequence (or a single stray byte) for UTF-8. When Recode reports
 * failure, they fall back to keeping ASCII and writing '?' for everything else. Utf8SequenceLength
 * is the single validator behind the UTF-8 conversion, its fallback and DecodeUtf8.
 */
#include "Text.h"

#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace agentqx {

namespace {

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t n)
{
    if (n == 0)
        return 0;
    const unsigned char b = p[0];
    std::size_t more = 0;
    unsigned long cp = 0;
    if (b < 0x80)
        return 1;
    // The lead byte sets the count of continuation bytes and keeps its payload bits: 110xxxxx
    // gives one, 1110xxxx two, 11110xxx three. A continuation byte (10xxxxxx) or a byte from 0xF8
    // up cannot start a sequence.
    if ((b & 0xE0) == 0xC0) {
        more = 1;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        more = 2;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        more = 3;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A sequence needs more + 1 bytes, so one cut off by the end of the buffer counts as
    // malformed.
    if (n <= more)
        return 0;
    for (std::size_t k = 1; k <= more; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    // This rejects overlong forms, code points above U+10FFFF and surrogates. For example, C0 80
    // decodes to 0, which is below 0x80 for a two-byte form, so it yields 0.
    static constexpr unsigned long smallest[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return more + 1;
}

std::size_t OneByte(const unsigned char*, std::size_t) { return 1; }

std::size_t OneUtf8Character(const unsigned char* p, std::size_t n)
{
    const std::size_t length = Utf8SequenceLength(p, n);
    // A byte that starts no valid sequence counts as one character, so callers step over bad input
    // one byte at a time.
    return length ? length : 1;
}

}  // namespace

std::string Cp1250ToUtf8(const char* text)
{
    if (!text)
        return {};
    std::string out;
    if (Recode("UTF-8", "CP1250", text, OneByte, out))
        return out;
    // Without the converter only ASCII survives unchanged.
    for (const char* c = text; *c; ++c)
        out.push_back(static_cast<unsigned char>(*c) < 0x80 ? *c : '?');
    return out;
}

std::string Utf8ToCp1250(std::string_view text)
{
    std::string out;
    if (Recode("CP1250", "UTF-8", text, OneUtf8Character, out))
        return out;
    for (std::size_t i = 0; i < text.size();) {
        // A valid multi-byte sequence becomes a single '?', while each invalid byte becomes its
        // own '?'. For example, C3 A9 gives n = 2 and one '?'.
        const std::size_t n = OneUtf8Character(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
        out.push_back(n == 1 && static_cast<unsigned char>(text[i]) < 0x80 ? text[i] : '?');
        i += n;
    }
    return out;
}

bool DecodeUtf8(std::string_view text, std::u32string& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SequenceLength(p + i, text.size() - i);
        // On malformed input, out keeps the code points decoded before the bad byte.
        if (n == 0)
            return false;
        // 0x7F >> n masks the lead byte to its payload bits: 0x1F, 0x0F and 0x07 for n = 2, 3 and
        // 4. For example, E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        char32_t cp = n == 1 ? p[i] : p[i] & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k)
            cp = cp << 6 | (p[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return true;
}

std::string Base64(std::string_view bytes, std::size_t lineLength)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t column = 0;
    const auto put = [&](char c) {
        // The break is written before the character that would start a new line, so the output
        // never ends with CR LF, and lineLength 0 never breaks.
        if (lineLength > 0 && column == lineLength) {
            out += "\r\n";
            column = 0;
        }
        out.push_back(c);
        ++column;
    };
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8
                           | static_cast<unsigned char>(bytes[i + 2]);
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(alphabet[v >> 6 & 63]);
        put(alphabet[v & 63]);
    }
    // One leftover byte gives two characters and "==", two bytes give three characters and "=".
    // For example, "M" (0x4D) gives "TQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        put(alphabet[v >> 18 & 63]);
        put(alphabet[v >> 12 & 63]);
        put(i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=');
        put('=');
    }
    return out;
}

std::string EncodeHeaderText(std::string_view utf8)
{
    // Text counts as plain only when every byte is printable ASCII (0x20 to 0x7E) and there are at
    // most 900 of them. Longer ASCII is encoded too.
    bool plain = utf8.size() <= 900;
    for (char c : utf8)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            plain = false;
    if (plain)
        return std::string(utf8);
    // Encoded words of at most 75 characters, never splitting a UTF-8 sequence.
    constexpr std::size_t maxChunk = 45;
    std::string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        std::size_t end = std::min(pos + maxChunk, utf8.size());
        // The loop moves end back off continuation bytes so no sequence is split. Keeping end >
        // pos + 1 makes each chunk at least one byte long, so the loop always advances.
        while (end < utf8.size() && end > pos + 1 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
            --end;
        // Each word after the first goes on a continuation line: CR LF followed by a space.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + Base64(utf8.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

std::string WithCrLf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CR LF stays one break, and a lone CR gets its LF. For example, "a\rb\r\nc\n" becomes
        // "a\r\nb\r\nc\r\nc" with every break as CR LF, that is "a\r\nb\r\nc\r\n".
        if (text[i] == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string MailDate(std::time_t when)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long offsetSeconds = 0;
    const std::tm local = LocalTime(when, offsetSeconds);
    // The offset in minutes is split into hours and minutes. For example, 7200 s gives +0200 and
    // -16200 s gives -0430. The % 7 and % 12 keep the name indexes inside the arrays.
    const long offset = offsetSeconds / 60;
    const long absOffset = offset < 0 ? -offset : offset;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday % 7],
                  local.tm_mday, months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return buffer;
}

}  // namespace agentqx
