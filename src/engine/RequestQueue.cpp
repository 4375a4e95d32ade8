/*
 * Builds request items, keeps the waiting queue bounded at MaxEntries, and files sent requests by
 * their sequence byte. Own requests are keyed by their letter and never doubled. Client packets
 * are keyed by "T" and the client number. When room is needed, appends push out the oldest entry
 * and front insertions push out the newest, and any trip the pushed-out entry carries goes to
 * TripDropped. TSentList has one slot for each of the 256 byte values.
 */
#include "engine/RequestQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orvex {

std::unique_ptr<TRequestItem> TRequestItem::Make(char kind, int32_t number, const uint8_t* data, int length)
{
    // With nothrow, an allocation failure returns null; callers must check.
    std::unique_ptr<TRequestItem> item(new (std::nothrow) TRequestItem);
    if (!item)
        return item;
    item->Kind = kind;
    item->Number = number;
    // Lengths are clamped to 0..500, so 600 bytes keep the first 500 and a negative length stores
    // nothing; data is read only when the length is above 0.
    item->Length = std::clamp(length, 0, static_cast<int>(sizeof item->Payload));
    if (item->Length > 0) {
        std::memcpy(item->Payload, data, static_cast<size_t>(item->Length));
        item->First = data[0];
    }
    return item;
}

bool TRequestItem::SameBytes(const uint8_t* data, int length) const
{
    return length == Length && (length == 0 || std::memcmp(Payload, data, static_cast<size_t>(length)) == 0);
}

namespace {
QString clientKey(int32_t number) { return QStringLiteral("T") + QString::number(number); }
}  // namespace

int TRequestQueue::IndexOf(const QString& key) const
{
    // The match ignores case, so "t5" finds "T5".
    for (size_t i = 0; i < Entries.size(); ++i)
        if (Entries[i].Key.compare(key, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

void TRequestQueue::dropped(Entry& e)
{
    // Own entries carry no item, so only client entries with a nonzero trip are reported.
    if (e.Item && e.Item->Trip != 0 && TripDropped)
        TripDropped(e.Item->Trip);
}

void TRequestQueue::append(QString key, std::unique_ptr<TRequestItem> item)
{
    if (Entries.size() >= MaxEntries) {
        Entry oldest = std::move(Entries.front());
        Entries.pop_front();
        dropped(oldest);
    }
    Entries.push_back(Entry{std::move(key), std::move(item)});
}

void TRequestQueue::QueueOwn(char kind)
{
    const QString key(QChar::fromLatin1(kind));
    if (IndexOf(key) >= 0)
        return;
    append(key, nullptr);
}

void TRequestQueue::QueueOwnFirst(const char* kinds)
{
    // Kinds are walked backwards and each is pushed to the front, so "VA" pushes A and then V and
    // the queue starts V, A.
    for (const char* k = kinds + std::strlen(kinds); k != kinds;) {
        const QString key(QChar::fromLatin1(*--k));
        // A kind already waiting is moved without a report, since own entries carry no trip.
        if (const int i = IndexOf(key); i >= 0)
            Entries.erase(Entries.begin() + i);
        else if (Entries.size() >= MaxEntries) {
            Entry newest = std::move(Entries.back());
            Entries.pop_back();
            dropped(newest);
        }
        Entries.push_front(Entry{key, nullptr});
    }
}

void TRequestQueue::QueueClient(int32_t number, std::unique_ptr<TRequestItem> item)
{
    const QString key = clientKey(number);
    if (const int i = IndexOf(key); i >= 0) {
        Entry replaced = std::move(Entries[static_cast<size_t>(i)]);
        Entries.erase(Entries.begin() + i);
        dropped(replaced);
    }
    // A null item only withdraws the client's waiting packet.
    if (!item)
        return;
    append(key, std::move(item));
}

void TRequestQueue::QueueClientFirst(int32_t number, std::unique_ptr<TRequestItem> item)
{
    if (!item)
        return;
    // An entry of the same client that is already waiting stays; IndexOf then finds this new one
    // first.
    if (Entries.size() >= MaxEntries) {
        Entry newest = std::move(Entries.back());
        Entries.pop_back();
        dropped(newest);
    }
    Entries.push_front(Entry{clientKey(number), std::move(item)});
}

std::deque<TRequestQueue::Entry>::iterator TRequestQueue::findTrip(uint64_t trip)
{
    return std::find_if(Entries.begin(), Entries.end(), [trip](const Entry& e) { return e.Item && e.Item->Trip == trip; });
}

void TRequestQueue::RemoveTrip(uint64_t trip)
{
    if (const auto it = findTrip(trip); it != Entries.end())
        Entries.erase(it);
}

void TRequestQueue::RenameTrip(uint64_t trip, int32_t number)
{
    if (const auto it = findTrip(trip); it != Entries.end()) {
        // Key and Number change together so that a later QueueClient for the new number finds this
        // entry.
        it->Key = clientKey(number);
        it->Item->Number = number;
    }
}

void TSentList::Remember(uint8_t seq, std::unique_ptr<TRequestItem> item)
{
    // Any item already in the slot is destroyed.
    Slots[seq] = std::move(item);
}

std::unique_ptr<TRequestItem> TSentList::Take(uint8_t seq)
{
    // The slot is left empty, so a second Take of the same byte returns null.
    return std::move(Slots[seq]);
}

int TSentList::Count() const
{
    return static_cast<int>(std::count_if(Slots.begin(), Slots.end(), [](const auto& s) { return s != nullptr; }));
}

void TSentList::Clear()
{
    for (auto& s : Slots)
        s.reset();
}

}  // namespace orvex
