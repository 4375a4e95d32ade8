/*
 * Makes copies of IMAP and SMTP client lines that are fit to trace. Known harmless commands pass
 * whole. Authentication commands keep only their tag, verb and mechanism, followed by "***".
 * Anything else becomes "***". Words are split on single spaces, and verbs are compared ignoring
 * ASCII case.
 */
#include "DialogueMasking.h"

#include <cctype>
#include <initializer_list>

namespace agentqx {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words)
{
    for (std::string_view w : words)
        if (EqualNoCase(word, w))
            return true;
    return false;
}

// The first blank-separated word of text from pos on, and where it ends.
std::string_view WordAt(std::string_view text, std::size_t pos, std::size_t& end)
{
    if (pos >= text.size()) {
        end = text.size();
        return {};
    }
    // Only a single space separates words, so "A1  LOGIN" gives an empty command and the whole
    // line becomes "***".
    end = text.find(' ', pos);
    if (end == std::string_view::npos)
        end = text.size();
    return text.substr(pos, end - pos);
}

}  // namespace

std::string ImapLoginLineForTrace(std::string_view line)
{
    std::size_t tagEnd = 0;
    const std::string_view tag = WordAt(line, 0, tagEnd);
    std::size_t commandEnd = 0;
    const std::string_view command = WordAt(line, tagEnd + 1, commandEnd);
    if (tag.empty() || command.empty())
        return "***";
    // These pass only with nothing after them: "a1 CAPABILITY x" becomes "***".
    if (OneOf(command, {"CAPABILITY", "STARTTLS", "LOGOUT"}) && commandEnd == line.size())
        return std::string(line);
    if (EqualNoCase(command, "AUTHENTICATE")) {
        std::size_t mechanismEnd = 0;
        const std::string_view mechanism = WordAt(line, commandEnd + 1, mechanismEnd);
        // "a2 AUTHENTICATE PLAIN <data>" becomes "a2 AUTHENTICATE PLAIN ***", dropping any initial
        // response.
        return std::string(tag) + " AUTHENTICATE " + std::string(mechanism) + " ***";
    }
    if (EqualNoCase(command, "LOGIN"))
        return std::string(tag) + " LOGIN ***";
    return "***";
}

std::string SmtpLineForTrace(std::string_view line)
{
    std::size_t verbEnd = 0;
    const std::string_view verb = WordAt(line, 0, verbEnd);
    // MAIL and RCPT need arguments, so "MAIL FROM:<a@b>" passes whole.
    if (OneOf(verb, {"EHLO", "HELO", "MAIL", "RCPT"}) && verbEnd < line.size())
        return std::string(line);
    if (OneOf(verb, {"STARTTLS", "DATA", "QUIT", "RSET", "NOOP"}) && verbEnd == line.size())
        return std::string(line);
    if (EqualNoCase(verb, "AUTH")) {
        std::size_t mechanismEnd = 0;
        const std::string_view mechanism = WordAt(line, verbEnd + 1, mechanismEnd);
        // "AUTH PLAIN <data>" becomes "AUTH PLAIN ***".
        return "AUTH " + std::string(mechanism) + " ***";
    }
    // All other lines become "***", including message data and the continuation lines of an AUTH
    // exchange.
    return "***";
}

bool IsSmtpAuth(std::string_view line)
{
    std::size_t verbEnd = 0;
    // True whenever the first word is AUTH in any case.
    return EqualNoCase(WordAt(line, 0, verbEnd), "AUTH");
}

}  // namespace agentqx
