/*
 * Tracks client requests as trips under ids from 1 and keeps three indexes in step with Trips:
 * WaitingReads for shareable reads not yet sent, ByClient for each client's trips, and BySequence
 * for trips on the line or lapsed. Every trip ends through end, which clears each index still
 * pointing at it and returns its clients. The request queue is told of queued, removed and renamed
 * trips and reports the trips it drops through TripDropped.
 */
#include "engine/ClientTrips.h"

#include <algorithm>

namespace orvex {

TClientTrips::TClientTrips(TRequestQueue& queue) : Queue(queue)
{
    // The queue ends a trip it drops through this hook; the destructor clears it so that the queue
    // is left with no pointer to this object.
    Queue.TripDropped = [this](uint64_t trip) { end(trip); };
}

TClientTrips::~TClientTrips() { Queue.TripDropped = nullptr; }

TClientTrips::Trip* TClientTrips::find(uint64_t id)
{
    const auto it = Trips.find(id);
    return it == Trips.end() ? nullptr : &it->second;
}

std::unique_ptr<TRequestItem> TClientTrips::request(uint64_t id, const Trip& t) const
{
    // The item is filed under the first client and carries the trip id, by which the engine finds
    // the trip again.
    auto item = TRequestItem::Make('T', t.Clients.front(), reinterpret_cast<const uint8_t*>(t.Bytes.data()),
                                   static_cast<int>(t.Bytes.size()));
    if (item)
        item->Trip = id;
    return item;
}

uint64_t TClientTrips::start(int32_t client, const uint8_t* data, int length, bool share)
{
    // Pre-increment starts ids at 1, so 0 can mean no trip in Line and BySequence.
    const uint64_t id = ++LastId;
    Trip t;
    t.Bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    // Only reads, whose first byte is 0, are shared. emplace keeps an older waiting read with the
    // same bytes as the one that others join.
    t.Shared = share && data[0] == 0;
    t.Clients.push_back(client);
    if (t.Shared)
        WaitingReads.emplace(t.Bytes, id);
    Trips.emplace(id, std::move(t));
    ByClient[client].push_back(id);
    return id;
}

bool TClientTrips::join(uint64_t id, int32_t client)
{
    std::vector<uint64_t>& mine = ByClient[client];
    // A client already in the trip is not added again; false makes the caller start a separate
    // trip.
    if (std::find(mine.begin(), mine.end(), id) != mine.end())
        return false;
    mine.push_back(id);
    Trips[id].Clients.push_back(client);
    return true;
}

std::unique_ptr<TRequestItem> TClientTrips::Arrived(int32_t client, const uint8_t* data, int length, bool share,
                                                    bool lineFree)
{
    if (length < 1)
        return nullptr;
    // The new request replaces what the client has waiting: a client alone in a waiting trip ends
    // that trip before its new one starts.
    withdrawWaiting(client);
    // With the line free, the trip is handed back to be sent at once instead of being queued.
    if (lineFree) {
        const uint64_t id = start(client, data, length, share);
        return request(id, Trips[id]);
    }
    if (share && data[0] == 0) {
        const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        // A client already in the read on the line asks again: it gets a second answer
        // through the queue, as without sharing, so its repeats cannot pile up on the read.
        if (const Trip* line = find(Line); line && line->Shared && line->Bytes == bytes && join(Line, client))
            return nullptr;
        if (const auto it = WaitingReads.find(bytes); it != WaitingReads.end() && join(it->second, client))
            return nullptr;
    }
    const uint64_t id = start(client, data, length, share);
    Queue.QueueClient(client, request(id, Trips[id]));
    return nullptr;
}

const std::vector<int32_t>& TClientTrips::Clients(uint64_t trip) const
{
    static const std::vector<int32_t> none;
    const auto it = Trips.find(trip);
    return it == Trips.end() ? none : it->second.Clients;
}

void TClientTrips::SequenceUsed(uint8_t sequence)
{
    // The engine waits for the packet that goes out now, not for the trip on the line.
    if (Trip* line = find(Line)) {
        // The lapsed trip keeps its BySequence entry, so a late answer can still end it.
        line->State = TTripState::Lapsed;
        Line = 0;
    }
    // A trip still filed under the reused byte can never be answered; end drops it, and its
    // clients get nothing.
    if (const uint64_t old = BySequence[sequence]) {
        BySequence[sequence] = 0;
        end(old);
    }
}

void TClientTrips::Sent(uint64_t trip, uint8_t sequence)
{
    SequenceUsed(sequence);
    Trip* t = find(trip);
    if (!t)
        return;
    // Once sent, the trip is no longer joined as a waiting read; identical reads join it through
    // Line instead.
    if (const auto it = WaitingReads.find(t->Bytes); it != WaitingReads.end() && it->second == trip)
        WaitingReads.erase(it);
    t->State = TTripState::OnTheLine;
    t->Sequence = sequence;
    BySequence[sequence] = trip;
    Line = trip;
}

std::vector<int32_t> TClientTrips::Answered(uint8_t sequence)
{
    // The slot is cleared as it is read; an answer under a byte with no trip gives no clients.
    const uint64_t id = std::exchange(BySequence[sequence], 0);
    return id ? end(id) : std::vector<int32_t>();
}

void TClientTrips::Finished(uint64_t trip) { end(trip); }

void TClientTrips::TimedOut()
{
    if (Trip* line = find(Line))
        line->State = TTripState::Lapsed;
    Line = 0;
}

int TClientTrips::LinkLost()
{
    Trip* t = find(Line);
    const uint64_t id = std::exchange(Line, 0);
    if (!t)
        return -1;
    const int sequence = t->Sequence;
    // The byte is freed, and the trip is queued again first under its first client, back in
    // WaitingReads if it is shared.
    BySequence[static_cast<size_t>(sequence)] = 0;
    t->Sequence = -1;
    if (t->Clients.empty()) {  // all of them left while it was on its way
        end(id);
        return sequence;
    }
    t->State = TTripState::Waiting;
    if (t->Shared)
        WaitingReads.emplace(t->Bytes, id);
    Queue.QueueClientFirst(t->Clients.front(), request(id, *t));
    return sequence;
}

void TClientTrips::ClientLeft(int32_t client)
{
    const auto it = ByClient.find(client);
    if (it == ByClient.end())
        return;
    // Moved out and erased before the loop, so end cannot alter the list being walked.
    const std::vector<uint64_t> trips = std::move(it->second);
    ByClient.erase(it);
    for (const uint64_t id : trips)
        if (Trip* t = find(id))
            removeClient(id, *t, client);
}

void TClientTrips::withdrawWaiting(int32_t client)
{
    const auto it = ByClient.find(client);
    if (it == ByClient.end())
        return;
    std::vector<uint64_t>& mine = it->second;
    // Collected first because removeClient may call end, which erases from this client's list.
    std::vector<uint64_t> waiting;
    for (const uint64_t id : mine)
        if (const Trip* t = find(id); t && t->State == TTripState::Waiting)
            waiting.push_back(id);
    if (waiting.empty())
        return;
    std::erase_if(mine, [&](uint64_t id) { return std::find(waiting.begin(), waiting.end(), id) != waiting.end(); });
    if (mine.empty())
        ByClient.erase(it);
    for (const uint64_t id : waiting)
        if (Trip* t = find(id))
            removeClient(id, *t, client);
}

// The client is no longer filed under the trip in ByClient. A waiting trip that others share
// keeps its place in the queue under the next of them; one left by all is dropped. A trip on
// the line keeps going without clients: its answer is still worth caching.
void TClientTrips::removeClient(uint64_t id, Trip& t, int32_t client)
{
    const auto at = std::find(t.Clients.begin(), t.Clients.end(), client);
    if (at == t.Clients.end())
        return;
    const bool first = at == t.Clients.begin();
    t.Clients.erase(at);
    // A trip on the line or lapsed keeps going without this client; its answer can still be
    // cached.
    if (t.State != TTripState::Waiting)
        return;
    if (t.Clients.empty()) {
        Queue.RemoveTrip(id);
        end(id);
    } else if (first) {
        Queue.RenameTrip(id, t.Clients.front());
    }
}

std::vector<int32_t> TClientTrips::end(uint64_t id)
{
    const auto it = Trips.find(id);
    if (it == Trips.end())
        return {};
    Trip t = std::move(it->second);
    Trips.erase(it);
    // Each index is cleared only where it still points at this id, because another trip may have
    // taken that key or byte since.
    if (const auto w = WaitingReads.find(t.Bytes); w != WaitingReads.end() && w->second == id)
        WaitingReads.erase(w);
    if (Line == id)
        Line = 0;
    if (t.Sequence >= 0 && BySequence[static_cast<size_t>(t.Sequence)] == id)
        BySequence[static_cast<size_t>(t.Sequence)] = 0;
    for (const int32_t client : t.Clients) {
        const auto c = ByClient.find(client);
        if (c == ByClient.end())
            continue;
        std::erase(c->second, id);
        if (c->second.empty())
            ByClient.erase(c);
    }
    return std::move(t.Clients);
}

int TClientTrips::Memberships() const
{
    int n = 0;
    for (const auto& [id, t] : Trips)
        n += static_cast<int>(t.Clients.size());
    return n;
}

}  // namespace orvex
