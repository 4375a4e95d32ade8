// What the engine has done since it started, for monitoring: plain integers that only grow,
// bumped where the work is done and read by whoever reports them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvex {

// Durations sorted into fixed buckets, as a Prometheus histogram reports them: the upper
// bounds are those Prometheus' clients use by default, from 5 ms up to 10 s.
struct LatencyHistogram {
    static constexpr std::array<double, 11> Bounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    std::array<uint64_t, Bounds.size() + 1> Buckets{};  // the last one: above every bound
    uint64_t Count = 0;
    double SumSeconds = 0;

    void Observe(double seconds)
    {
        std::size_t i = 0;
        while (i < Bounds.size() && seconds > Bounds[i])
            ++i;
        ++Buckets[i];
        ++Count;
        SumSeconds += seconds;
    }
    // Observations at most Bounds[i] (i = Bounds.size(): all of them).
    uint64_t AtMost(std::size_t i) const
    {
        uint64_t n = 0;
        for (std::size_t k = 0; k <= i && k < Buckets.size(); ++k)
            n += Buckets[k];
        return n;
    }
};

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
    // From writing a request to the arrival of its matched answer, on the monotonic clock.
    LatencyHistogram RoundTrip;

    // The information answer arrived, so InfoData holds the exchange's version.
    bool InfoRead = false;
    // Wall-clock start of the engine, milliseconds since the epoch.
    int64_t StartedMs = 0;
};

}  // namespace orvex
