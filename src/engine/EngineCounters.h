// What the engine has done since it started, for monitoring: plain integers that only grow,
// bumped where the work is done and read by whoever reports them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex {

struct EngineCounters {
    // Request kinds are letters 'A' to 'Z'; other bytes are not counted.
    using PerKind = std::array<uint64_t, 26>;
    static int KindIndex(char kind) { return kind >= 'A' && kind <= 'Z' ? kind - 'A' : -1; }
    static void Bump(PerKind& table, char kind)
    {
        if (const int i = KindIndex(kind); i >= 0)
            ++table[static_cast<std::size_t>(i)];
    }
    static uint64_t Of(const PerKind& table, char kind)
    {
        const int i = KindIndex(kind);
        return i >= 0 ? table[static_cast<std::size_t>(i)] : 0;
    }

    PerKind RequestsSent{};       // written to the exchange, filed for their answer
    PerKind Answers{};            // answers matched to a filed request
    uint64_t AnswersUnmatched = 0;  // frames whose sequence byte matched nothing
    uint64_t OwnTimeouts = 0;       // own requests given up after MaxTick ticks
    uint64_t ClientTimeouts = 0;    // forwarded client requests given up
    uint64_t Unavailable = 0;       // the exchange declared unavailable
    uint64_t Restored = 0;          // the first frame after a retry started
    uint64_t TrapsRead = 0;         // TRAP records read from the exchange
    uint64_t TrapsMailed = 0;       // handed to the mail library and accepted
    uint64_t TrapsRefused = 0;      // refused by the mail library; left in the exchange
    uint64_t MailboxWrites = 0;     // mailbox-counter writes the exchange confirmed
    uint64_t MailboxWriteErrors = 0;  // ... answered with an error status
    uint64_t UctLines = 0;          // accounting lines with data fetched
    uint64_t UctAppendFailures = 0; // ... that could not be appended to the file

    // The information answer arrived, so InfoData holds the exchange's version.
    bool InfoRead = false;
    // Wall-clock start of the engine, milliseconds since the epoch.
    int64_t StartedMs = 0;
};

}  // namespace orvex
