// Every client request from its arrival to its answer: the trips to the exchange, each
// carrying one request for one or more clients. A trip waits in the request queue, goes on
// the line under a sequence byte, and ends when the answer comes or its sequence byte is
// used again; a waiting trip also ends when its last client has left. The engine tells it its transitions; it
// says which clients get which answer. No event loop, no I/O.
//
//   state        event                           next         clients
//   (none)       a request arrives               Waiting      the one that asked
//   Waiting      an identical read arrives       Waiting      + the reader (sharing on)
//   Waiting      a client asks something else    Waiting      - that client (last: ended)
//   Waiting      its turn, answered from stores  ended        get the stored answer
//   Waiting      its turn, sent                  OnTheLine
//   OnTheLine    an identical read arrives       OnTheLine    + the reader, once
//   OnTheLine    the answer                      ended        get the answer, in order
//   OnTheLine    time-out, or another packet     Lapsed
//                goes out meanwhile
//   OnTheLine    link lost                       Waiting      first in the queue again
//   Lapsed       a late answer                   ended        get the answer
//   Lapsed       its sequence byte used again    ended        get nothing
//   any          a client leaves                 same         - that client, everywhere
#pragma once

#include "engine/RequestQueue.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex {

enum class TTripState { Waiting, OnTheLine, Lapsed };

class TClientTrips {
public:
    // The queue holds the waiting trips in their turn among the engine's own requests; only
    // this object puts client entries into it or takes them out.
    explicit TClientTrips(TRequestQueue& queue);
    ~TClientTrips();
    TClientTrips(const TClientTrips&) = delete;
    TClientTrips& operator=(const TClientTrips&) = delete;

    // A client's request that the stores could not answer. A newer request of the client
    // takes the place of what it has waiting. With share, a read (command 0) joins an
    // identical read that waits or is on the line (not one it is already in). Otherwise a
    // new trip is made: handed back to go out at once when the line is free, else queued.
    std::unique_ptr<TRequestItem> Arrived(int32_t client, const uint8_t* data, int length, bool share, bool lineFree);
    // The clients of a trip, the one whose request it carries first; none for a trip that ended.
    const std::vector<int32_t>& Clients(uint64_t trip) const;
    // The trip went out under this sequence byte.
    void Sent(uint64_t trip, uint8_t sequence);
    // A packet of the engine's own goes out under this sequence byte: a lapsed trip filed
    // under it will never get its answer.
    void SequenceUsed(uint8_t sequence);
    // The answer under this sequence byte came: the trip ends; its clients, the one whose
    // request went out first. Empty when no trip was filed under it.
    std::vector<int32_t> Answered(uint8_t sequence);
    // The trip was answered without the exchange (from the stores): it ends.
    void Finished(uint64_t trip);
    // The engine gave up waiting for the trip on the line; a late answer still reaches its clients.
    void TimedOut();
    // The link went away with a trip on the line: it waits again, first in the queue. Gives
    // the sequence byte it was filed under, or -1 when no trip was on the line.
    int LinkLost();
    // The client has gone: it is taken out of every trip at once.
    void ClientLeft(int32_t client);

    // For the monitoring and the tests.
    int TripCount() const { return static_cast<int>(Trips.size()); }
    // Places in trips, a client counted once for each trip it is in.
    int Memberships() const;
    bool OnTheLine() const { return Line != 0; }

private:
    struct Trip {
        TTripState State = TTripState::Waiting;
        std::string Bytes;             // the request, the key of shared reads
        bool Shared = false;           // an identical read may join it
        std::vector<int32_t> Clients;  // the one whose request it carries first
        int Sequence = -1;             // on the line or lapsed: its sequence byte
    };

    uint64_t start(int32_t client, const uint8_t* data, int length, bool share);
    bool join(uint64_t id, int32_t client);
    void withdrawWaiting(int32_t client);
    void removeClient(uint64_t id, Trip& t, int32_t client);
    std::vector<int32_t> end(uint64_t id);
    std::unique_ptr<TRequestItem> request(uint64_t id, const Trip& t) const;
    Trip* find(uint64_t id);

    TRequestQueue& Queue;
    std::unordered_map<uint64_t, Trip> Trips;
    std::unordered_map<std::string, uint64_t> WaitingReads;  // shared reads waiting, by their bytes
    std::unordered_map<int32_t, std::vector<uint64_t>> ByClient;  // the trips each client is in
    std::array<uint64_t, 256> BySequence{};  // trips on the line or lapsed
    uint64_t Line = 0;                       // the trip on the line; 0: none
    uint64_t LastId = 0;
};

}  // namespace orvex
