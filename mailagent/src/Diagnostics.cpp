/*
 * Writes diagnostic lines to standard error, prefixed and gated by a bitmask of level bits. The
 * mask is atomic, so any thread may set or test it. Each line is built in full and written with
 * one fputs.
 */
#include "Diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace agentqx {

namespace {

std::atomic<std::uint32_t> g_level{0};

void WriteLine(const char* format, std::va_list args)
{
    char text[1024];
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(text, sizeof text, format, args);
    const std::string line = std::string("agentqx: ") + text + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

void SetDiagnosticLevel(std::uint32_t level)
{
    // Relaxed order is enough because only the mask value matters and no other data depends on it.
    g_level.store(level, std::memory_order_relaxed);
}

bool DiagnosticOn(std::uint32_t bit)
{
    return (g_level.load(std::memory_order_relaxed) & bit) != 0;
}

void Trace(const char* format, ...)
{
    if (!DiagnosticOn(DebugTrace))
        return;
    std::va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void Report(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    WriteLine(format, args);
    va_end(args);
}

void TraceSmtp(char direction, std::string_view text)
{
    if (!DiagnosticOn(DebugSmtp))
        return;
    std::string line = "agentqx smtp ";
    line += direction;
    line += ' ';
    line.append(text.data(), text.size());
    // A newline is added only when the text did not end in one.
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::fputs(line.c_str(), stderr);
}

void TraceImap(std::string_view mailbox, char direction, std::string_view text)
{
    if (!DiagnosticOn(DebugImap))
        return;
    std::string line = "agentqx imap ";
    line.append(mailbox.data(), mailbox.size());
    line += ' ';
    line += direction;
    line += ' ';
    line.append(text.data(), text.size());
    // Trailing CR and LF are stripped so that each IMAP line ends in exactly one newline.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

}  // namespace agentqx
