// The requests waiting for the serial line and the requests sent and not yet answered.
// Plain containers: no event loop, no I/O.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace orvex {

struct TRequestItem {
    // Room for every byte the TCP gateway takes in one read (its 500-byte client buffer);
    // the engine's own requests are shorter.
    static constexpr int PayloadSize = 500;

    char Kind = 0;
    uint8_t First = 0;     // the request's command byte, to describe the answer later
    int32_t Number = 0;    // kind 'T': the number of the client connection
    uint8_t Payload[PayloadSize] = {};
    int32_t Length = 0;
    int64_t WrittenNs = -1;  // SteadyNs() when its frame was written; -1: not written
    uint64_t Trip = 0;       // kind 'T': the client trip it carries (TClientTrips); 0: none

    static std::unique_ptr<TRequestItem> Make(char kind, int32_t number, const uint8_t* data, int length);
    bool SameBytes(const uint8_t* data, int length) const;
};

// Ordered list keyed by the kind letter, or by "T" and the client number for client packets.
class TRequestQueue {
public:
    static constexpr int MaxEntries = 100;

    struct Entry {
        QString Key;
        std::unique_ptr<TRequestItem> Item;  // only client packets carry one
    };

    // Own requests: nothing changes when the kind is already waiting.
    void QueueOwn(char kind);
    // Client packets: a waiting packet of the same client is replaced and the new one goes to the end.
    void QueueClient(int32_t number, std::unique_ptr<TRequestItem> item);
    // A client packet that goes before everything waiting (one sent on a link that was then
    // lost). When the queue is full the newest entry makes room.
    void QueueClientFirst(int32_t number, std::unique_ptr<TRequestItem> item);
    // Own requests that go before everything waiting, in this order; one already waiting
    // moves there.
    void QueueOwnFirst(const char* kinds);
    // The client entry that carries this trip: dropped, or named after its new first client.
    void RemoveTrip(uint64_t trip);
    void RenameTrip(uint64_t trip, int32_t number);
    // Told the trip of every client entry the queue drops to make room.
    std::function<void(uint64_t trip)> TripDropped;

    bool IsEmpty() const { return Entries.empty(); }
    int Count() const { return static_cast<int>(Entries.size()); }
    Entry& Front() { return Entries.front(); }
    void RemoveFront() { Entries.pop_front(); }
    const Entry& At(int i) const { return Entries[static_cast<size_t>(i)]; }
    int IndexOf(const QString& key) const;
    void Clear() { Entries.clear(); }

private:
    void append(QString key, std::unique_ptr<TRequestItem> item);
    void dropped(Entry& e);
    std::deque<Entry>::iterator findTrip(uint64_t trip);

    std::deque<Entry> Entries;
};

// Requests sent and not yet answered, filed under the sequence byte they went out with.
// A sequence number used again releases the request filed under it.
class TSentList {
public:
    void Remember(uint8_t seq, std::unique_ptr<TRequestItem> item);
    std::unique_ptr<TRequestItem> Take(uint8_t seq);
    const TRequestItem* Peek(uint8_t seq) const { return Slots[seq].get(); }
    TRequestItem* Find(uint8_t seq) { return Slots[seq].get(); }
    int Count() const;
    void Clear();

private:
    std::array<std::unique_ptr<TRequestItem>, 256> Slots;
};

}  // namespace orvex
