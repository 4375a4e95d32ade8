// The library's diagnostic output on standard error, chosen by SetDebugLevel. The entry
// points, the delivery thread and the mailbox threads write here; each line goes out in
// one piece. No password is ever written: the dialogues show "***" in its place.
#pragma once

#include <cstdint>
#include <string_view>

// MinGW's C library formats as Microsoft's does unless told otherwise (its CMake sets
// __USE_MINGW_ANSI_STDIO): the checks follow what is linked.
#if defined(__MINGW32__)
#define AGENTQX_PRINTF gnu_printf
#else
#define AGENTQX_PRINTF printf
#endif

namespace agentqx {

constexpr std::uint32_t DebugTrace = 1;   // a line for every call and delivery attempt
constexpr std::uint32_t DebugSmtp = 2;    // libcurl's SMTP dialogue
constexpr std::uint32_t DebugImap = 4;    // the IMAP dialogue of the mailbox looks

void SetDiagnosticLevel(std::uint32_t level);
bool DiagnosticOn(std::uint32_t bit);

// A line when DebugTrace is on.
void Trace(const char* format, ...) __attribute__((format(AGENTQX_PRINTF, 1, 2)));
// A line whatever the level: for what the operator must learn of (a mail set aside).
void Report(const char* format, ...) __attribute__((format(AGENTQX_PRINTF, 1, 2)));
// Raw text of the SMTP dialogue, when DebugSmtp is on.
void TraceSmtp(char direction, std::string_view text);
// One line of a mailbox's IMAP dialogue, when DebugImap is on.
void TraceImap(std::string_view mailbox, char direction, std::string_view text);

}  // namespace agentqx
