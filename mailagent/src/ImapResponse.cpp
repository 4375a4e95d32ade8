/*
 * Frames IMAP responses out of received bytes and reads a few kinds of response out of the framed
 * result. ImapResponseReader::Add appends bytes to Buffer, and Next consumes them from Pos. Next
 * appends one line at a time to Partial. When a line announces a literal, Next switches to copying
 * that many bytes into the matching Literals entry, then goes on with the next line. A response
 * therefore ends only at a line that announces nothing. The free functions below look only at the
 * first line, except HeaderFetchOf, which tokenizes every line together with its literals.
 */
#include "ImapResponse.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace agentqx {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                  // Each byte goes through unsigned char before toupper, so bytes above 0x7F stay
                  // defined; strings of different lengths never match.
                  return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
              });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The first line of a response that cannot go on after it: tagged and untagged status
// responses and continuations. Their text is free text, "{3}" at its end included.
bool IsStatusLine(std::string_view line)
{
    // An empty line or a "+" continuation ends the response at once.
    if (line.empty() || line.front() == '+')
        return true;
    // Any first line not starting with "* " is taken as tagged.
    if (!StartsWithNoCase(line, "* "))
        return true;  // tagged: always a status response
    std::string_view word = line.substr(2);
    // The word runs to the next blank, or to the line's end when there is none. "* OK [UIDVALIDITY
    // 7] x" gives "OK", but "* 3 FETCH (BODY[] {12}" gives "3", which is not a status.
    word = word.substr(0, word.find(' '));
    for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (EqualNoCase(word, status))
            return true;
    return false;
}

// "{n}" or "{n+}" ending the line, as a word of its own: a literal of n bytes follows.
bool AnnouncesLiteral(std::string_view line, std::uint64_t& n)
{
    if (line.empty() || line.back() != '}')
        return false;
    const std::size_t open = line.rfind('{');
    // The "{" must open its word (at line start, or after a blank or "("), so "a{5}" announces
    // nothing.
    if (open == std::string_view::npos || (open > 0 && line[open - 1] != ' ' && line[open - 1] != '('))
        return false;
    // Takes the text between the braces: for "x {42+}", open points at "{" and size - open - 2
    // leaves "42+", whose "+" is then dropped.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+')
        digits.remove_suffix(1);
    // At most 12 digits keeps n below 10^12, far from uint64 overflow in the sums that follow;
    // "{}" and "{+}" announce nothing.
    if (digits.empty() || digits.size() > 12)
        return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size();
}

// Accepts 1 to 4294967295 only. The value is parsed into 64 bits, so "4294967296" is refused
// rather than wrapped, and "0" is refused as well.
bool ParseNumber(std::string_view text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v == 0 || v > 0xFFFFFFFFu)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The items of a FETCH response as tokens: parentheses, atoms (a "[...]" part may hold
// blanks and parentheses, as in BODY[HEADER.FIELDS (X-MESSAGE-TYPE)]), and strings
// (quoted or literal).
struct Token {
    enum Kind { Open, Close, Atom, String } Type = Atom;
    std::string Text;
};

// Appends to out without clearing it. Literals[i] belongs to the end of Text[i], so a "{" word
// with no blank after it on line i becomes one String token holding those bytes, which are at most
// MaxLiteralKept long. The last line has no literal, so a "{" there stays an atom. The result is
// false only for an unterminated quoted string.
bool Tokenize(const ImapResponse& response, std::size_t firstPos, std::vector<Token>& out)
{
    for (std::size_t i = 0; i < response.Text.size(); ++i) {
        const std::string& s = response.Text[i];
        std::size_t p = i == 0 ? firstPos : 0;
        while (p < s.size()) {
            const char c = s[p];
            if (c == ' ') {
                ++p;
            } else if (c == '(' || c == ')') {
                out.push_back({c == '(' ? Token::Open : Token::Close, {}});
                ++p;
            } else if (c == '"') {
                Token token{Token::String, {}};
                for (++p;; ++p) {
                    if (p >= s.size())
                        return false;
                    // A backslash takes the next byte as it is ("a\"b" gives a"b). A backslash at
                    // the line's end is kept, and the missing closing quote then makes the result
                    // false.
                    if (s[p] == '\\' && p + 1 < s.size())
                        ++p;
                    else if (s[p] == '"')
                        break;
                    token.Text.push_back(s[p]);
                }
                ++p;
                out.push_back(std::move(token));
            } else if (c == '{' && i < response.Literals.size() && s.find(' ', p) == std::string::npos) {
                out.push_back({Token::String, response.Literals[i]});
                p = s.size();
            } else {
                Token token{Token::Atom, {}};
                // Depth counts open "[" so that "BODY[HEADER.FIELDS (X-MESSAGE-TYPE)]" stays one
                // atom: blanks and parentheses end an atom only at depth 0.
                int depth = 0;
                while (p < s.size() && (depth > 0 || (s[p] != ' ' && s[p] != '(' && s[p] != ')'))) {
                    if (s[p] == '[')
                        ++depth;
                    else if (s[p] == ']' && depth > 0)
                        --depth;
                    token.Text.push_back(s[p++]);
                }
                out.push_back(std::move(token));
            }
        }
    }
    return true;
}

}  // namespace

void ImapResponseReader::Add(std::string_view bytes)
{
    // Everything consumed: the buffer starts over. Otherwise the front is erased only when more
    // than 64 KiB of it was read and that is over half the buffer: with Pos 100000 and size
    // 150000, 50000 bytes remain and Pos becomes 0.
    if (Pos == Buffer.size()) {
        Buffer.clear();
        Pos = 0;
    } else if (Pos > (64u << 10) && Pos * 2 > Buffer.size()) {
        Buffer.erase(0, Pos);
        Pos = 0;
    }
    Buffer.append(bytes.data(), bytes.size());
}

// Drops the buffer, the half-read response and any literal in progress.
void ImapResponseReader::Clear()
{
    *this = ImapResponseReader();
}

ImapResponseReader::Result ImapResponseReader::Next(ImapResponse& out)
{
    for (;;) {
        if (InLiteral) {
            // Copies no more than is buffered or owed. Bytes past MaxLiteralKept are consumed but
            // not stored: of a 100 KiB literal, 64 KiB is kept and 36 KiB is skipped.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(Buffer.size() - Pos, LiteralLeft));
            // Literals is never empty here, because InLiteral is set only right after a literal
            // slot is added.
            std::string& literal = Partial.Literals.back();
            if (literal.size() < MaxLiteralKept)
                literal.append(Buffer, Pos, std::min(take, MaxLiteralKept - literal.size()));
            Pos += take;
            LiteralLeft -= take;
            if (LiteralLeft > 0)
                return Result::NeedMore;
            InLiteral = false;
            continue;
        }
        const std::size_t eol = Buffer.find('\n', Pos);
        if (eol == std::string::npos)
            return PartialSize + (Buffer.size() - Pos) > MaxResponseText ? Result::TooLong : Result::NeedMore;
        // Only the line before any literal can be a status line or continuation; lines after a
        // literal always belong to a data response.
        const bool firstLine = Partial.Literals.empty();
        std::size_t end = eol;
        // A CR before the LF is dropped, and a bare LF also ends a line.
        if (end > Pos && Buffer[end - 1] == '\r')
            --end;
        PartialSize += end - Pos;
        if (PartialSize > MaxResponseText)
            return Result::TooLong;
        // Text always holds one element more than Literals, so back() is the line after the last
        // literal.
        std::string& text = Partial.Text.back();
        text.append(Buffer, Pos, end - Pos);
        Pos = eol + 1;
        std::uint64_t length = 0;
        // "a1 OK done {3}" ends here as one response, because its first line is a status line.
        if (!(firstLine && IsStatusLine(text)) && AnnouncesLiteral(text, length)) {
            // Too many literals, or one that would pass the bound: the response is not
            // waited for (nor its bytes read) at all.
            if (Partial.Literals.size() >= MaxLiterals || length > MaxResponseText - PartialSize)
                return Result::TooLong;
            // The check above compares against the room left. The room cannot wrap, because
            // PartialSize was just checked against the bound, so this sum stays within
            // MaxResponseText.
            PartialSize += length;
            Partial.Literals.emplace_back();
            Partial.Text.emplace_back();
            InLiteral = true;
            LiteralLeft = length;
            continue;
        }
        // Partial restarts as one empty line. Bytes after Pos stay for the next call, so one Add
        // can yield several responses.
        out = std::move(Partial);
        Partial = ImapResponse();
        PartialSize = 0;
        return Result::Response;
    }
}

bool IsCompletion(const ImapResponse& response, std::string_view tag, ImapStatus& status)
{
    const std::string_view line = response.Text.front();
    // The tag is compared case-sensitively and needs a blank after it: tag "a1" does not match
    // "a12 OK".
    if (tag.empty() || line.size() <= tag.size() || line.substr(0, tag.size()) != tag || line[tag.size()] != ' ')
        return false;
    std::string_view word = line.substr(tag.size() + 1);
    word = word.substr(0, word.find(' '));
    // Any word other than OK or NO, including none at all, counts as Bad.
    status = EqualNoCase(word, "OK") ? ImapStatus::Ok : EqualNoCase(word, "NO") ? ImapStatus::No : ImapStatus::Bad;
    return true;
}

bool IsUntagged(const ImapResponse& response)
{
    return StartsWithNoCase(response.Text.front(), "* ");
}

bool IsContinuation(const ImapResponse& response)
{
    return !response.Text.front().empty() && response.Text.front().front() == '+';
}

std::string ResponseCodeOf(std::string_view statusLine)
{
    // tag-or-star SP status SP "[" code ...
    std::size_t p = statusLine.find(' ');
    if (p == std::string_view::npos)
        return {};
    p = statusLine.find(' ', p + 1);
    if (p == std::string_view::npos || p + 1 >= statusLine.size() || statusLine[p + 1] != '[')
        return {};
    std::string code;
    // The code is cut at "]" or a blank: "[UIDVALIDITY 7]" gives "UIDVALIDITY".
    for (std::size_t i = p + 2; i < statusLine.size() && statusLine[i] != ']' && statusLine[i] != ' '; ++i)
        code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(statusLine[i]))));
    return code;
}

bool IsListResponse(const ImapResponse& response)
{
    return StartsWithNoCase(response.Text.front(), "* LIST ");
}

bool IsBye(const ImapResponse& response)
{
    const std::string_view line = response.Text.front();
    // Rejects "* BYEX" but takes "* BYE" alone.
    return StartsWithNoCase(line, "* BYE") && (line.size() == 5 || line[5] == ' ');
}

std::optional<std::uint32_t> UidValidityOf(const ImapResponse& response)
{
    static constexpr std::string_view prefix = "* OK [UIDVALIDITY ";
    const std::string_view line = response.Text.front();
    if (!StartsWithNoCase(line, prefix))
        return std::nullopt;
    const std::string_view rest = line.substr(prefix.size());
    std::uint32_t value = 0;
    // The number runs to "]" or to the line's end; ParseNumber refuses 0.
    if (!ParseNumber(rest.substr(0, rest.find(']')), value))
        return std::nullopt;
    return value;
}

bool SearchResultOf(const ImapResponse& response, std::vector<std::uint32_t>& uids)
{
    const std::string_view line = response.Text.front();
    // A bare "* SEARCH" (no matches) is true with nothing appended; "* SEARCHING" is false.
    if (!StartsWithNoCase(line, "* SEARCH") || (line.size() > 8 && line[8] != ' '))
        return false;
    std::size_t p = 8;
    while (p < line.size()) {
        while (p < line.size() && line[p] == ' ')
            ++p;
        // After the last number, find gives npos, and min turns that into the line's end.
        const std::size_t end = std::min(line.find(' ', p), line.size());
        std::uint32_t uid = 0;
        if (p == end || !ParseNumber(line.substr(p, end - p), uid))
            break;  // the end, or what a server adds after the numbers (a "(MODSEQ n)")
        uids.push_back(uid);
        p = end;
    }
    return true;
}

bool HeaderFetchOf(const ImapResponse& response, std::uint32_t& uid, std::string& header)
{
    const std::string_view line = response.Text.front();
    if (!StartsWithNoCase(line, "* "))
        return false;
    std::size_t p = 2;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])))
        ++p;
    if (p == 2 || !StartsWithNoCase(line.substr(p), " FETCH "))
        return false;
    std::vector<Token> tokens;
    // Tokens start after " FETCH ", and the first one must be "(".
    if (!Tokenize(response, p + 7, tokens) || tokens.empty() || tokens.front().Type != Token::Open)
        return false;
    bool haveUid = false;
    bool haveHeader = false;
    // Walks name and value pairs. The walk stops at ")", at a non-atom name, or when a name has no
    // value after it.
    for (std::size_t i = 1; i + 1 < tokens.size() && tokens[i].Type == Token::Atom; i += 2) {
        const Token& name = tokens[i];
        const Token& value = tokens[i + 1];
        if (value.Type == Token::Open) {
            // A list (FLAGS and the like): skipped whole.
            int depth = 0;
            std::size_t j = i + 1;
            for (; j < tokens.size(); ++j) {
                depth += tokens[j].Type == Token::Open ? 1 : tokens[j].Type == Token::Close ? -1 : 0;
                if (depth == 0)
                    break;
            }
            // j is at the matching ")" (or at the end if the list never closes), and the i += 2
            // step lands after it. For "( FLAGS ( \Seen ) UID 7", i goes 1, 3, then 5 at UID.
            i = j - 1;
            continue;
        }
        if (EqualNoCase(name.Text, "UID") && value.Type == Token::Atom) {
            // A later UID item replaces an earlier one; an unreadable one leaves haveUid false.
            haveUid = ParseNumber(value.Text, uid);
        } else if (StartsWithNoCase(name.Text, "BODY[HEADER.FIELDS")) {
            if (value.Type == Token::String)
                header = value.Text;
            else if (EqualNoCase(value.Text, "NIL"))
                header.clear();
            else
                continue;
            haveHeader = true;
        }
    }
    return haveUid && haveHeader;
}

}  // namespace agentqx
