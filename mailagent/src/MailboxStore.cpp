/*
 * Keeps, for each configured mailbox, the set of waiting messages as last confirmed, and turns
 * fresh scans into change lists. Scan reads a Maildir directly or takes an IMAP watcher's last
 * view through ScanRemote, and each Box's Catalogue keeps a message's identifier from one scan to
 * the next. Read parks one snapshot per box in ListPending, keyed by its record; ReadAgain parks
 * one box's snapshot in ReadAgainPending. Nothing becomes confirmed state until ConfirmOne or
 * ConfirmAll copies a parked snapshot into its Box, and MayHaveChanged compares against what that
 * copy stored.
 */
#include "MailboxStore.h"

#include <algorithm>
#include <string>

namespace agentqx {

MailboxStore::MailboxStore(std::vector<MailboxConfig> boxes)
{
    for (auto& config : boxes) {
        Box box;
        if (config.OnImap)
            box.Remote = std::make_unique<ImapWatcher>(config.Name, config.Imap);
        // The config is moved only here, after the watcher has been built from copies of its name
        // and IMAP settings.
        box.Config = std::move(config);
        Boxes.push_back(std::move(box));
    }
}

bool MailboxStore::StartWatching()
{
    bool started = true;
    // Every watcher is tried even after one fails to start; a single failure makes the result
    // false.
    for (Box& box : Boxes)
        if (box.Remote && !box.Remote->Start())
            started = false;
    return started;
}

void MailboxStore::StopWatching()
{
    for (Box& box : Boxes)
        if (box.Remote)
            box.Remote->Stop();
}

bool MailboxStore::MayHaveChanged() const
{
    for (const Box& box : Boxes) {
        if (box.Remote) {
            // The view changes only with what the folder holds or whether it can be read,
            // so a lasting outage is no change.
            const ImapView now = box.Remote->Summary();
            // A box never confirmed always counts as changed, and one confirmed as unreadable
            // counts as changed once a look succeeds, whatever the version.
            if (!box.HaveVersion || now.Version != box.Version || (!box.Valid && now.Looked && now.Error == 0))
                return true;
            continue;
        }
        // An unsettled signature cannot prove that nothing moved, so such a box reports a change
        // on every call until a later confirm stores a settled one.
        if (!box.HaveSignature || !box.Signature.Settled())
            return true;
        const MaildirSignature now = ReadSignature(box.Config.Maildir);
        // A readable Maildir whose state is unknown waits for its full re-read.
        if (!now.SameAs(box.Signature) || (!box.Valid && now.Readable))
            return true;
    }
    return false;
}

std::uint32_t MailboxStore::NewId()
{
    const std::uint32_t id = NextId++;
    // Identifiers start at 1 and wrap from 4294967295 straight back to 1, so 0 is never handed
    // out.
    if (NextId == 0)
        NextId = 1;
    return id;
}

MailboxStore::Snapshot MailboxStore::ScanRemote(Box& box)
{
    Snapshot snap;
    const ImapView view = box.Remote->View();
    snap.Version = view.Version;
    if (!view.Looked) {
        // Readable with an empty Waiting set: ModeChanges reports nothing, and the later first
        // look's messages arrive as new.
        snap.Readable = true;  // not looked at yet: empty, and no error
        return snap;
    }
    if (view.Error != ResultOk) {
        // Readable stays false, so Read marks the box SyncError; the Catalogue is left untouched
        // for a later good look.
        snap.Error = view.Error;
        return snap;
    }
    snap.Readable = true;
    snap.UidValidity = view.UidValidity;
    // Keys join UIDVALIDITY and UID, so UIDVALIDITY 7 and UID 42 give "7/42", and no entry from an
    // earlier UIDVALIDITY ever matches.
    const std::string prefix = std::to_string(view.UidValidity) + "/";
    Contents catalogue;
    for (const auto& [uid, type] : view.Waiting) {
        const std::string key = prefix + std::to_string(uid);
        const auto old = box.Catalogue.find(key);
        // A known message keeps the type stored with it; the view's type letter is used only for a
        // message met for the first time.
        const Known known = old != box.Catalogue.end() ? old->second : Known{NewId(), type};
        catalogue.emplace(key, known);
        snap.Waiting.emplace(key, known);
    }
    // A message that stops waiting keeps its identifier while the UIDVALIDITY stays: read
    // and marked unread again it is the same message. A UID is never given twice under one
    // UIDVALIDITY, so an entry kept after its message is gone costs memory only; past a
    // bound those entries go.
    std::size_t resting = 0;
    // Only entries under the current prefix survive; those of another UIDVALIDITY are dropped
    // here.
    for (const auto& [key, known] : box.Catalogue)
        if (key.compare(0, prefix.size(), prefix) == 0 && catalogue.emplace(key, known).second)
            ++resting;
    // With 5 waiting messages the bound is 2 * 5 + 10000 = 10010; at 10011 resting entries the
    // catalogue shrinks to the waiting ones alone.
    if (resting > 2 * snap.Waiting.size() + 10000)
        catalogue = snap.Waiting;
    box.Catalogue = std::move(catalogue);
    return snap;
}

bool MailboxStore::Renumbered(const Box& box, const Snapshot& snap)
{
    // False while either UIDVALIDITY is still 0, so a folder not yet looked at is never taken as
    // renumbered.
    return box.UidValidity != 0 && snap.UidValidity != 0 && snap.UidValidity != box.UidValidity;
}

void MailboxStore::Confirm(Box& box, Snapshot& snap)
{
    // The waiting set is moved out, leaving the snapshot's Waiting empty.
    box.Confirmed = std::move(snap.Waiting);
    box.Valid = true;
    box.Signature = snap.Signature;
    box.HaveSignature = true;
    box.Version = snap.Version;
    box.HaveVersion = true;
    // A snapshot taken before any look carries 0 and leaves the stored UIDVALIDITY as it was.
    if (snap.UidValidity != 0)
        box.UidValidity = snap.UidValidity;
}

MailboxStore::Snapshot MailboxStore::Scan(std::size_t box)
{
    Box& b = Boxes[box];
    if (b.Remote)
        return ScanRemote(b);
    Snapshot snap;
    // The signature is taken before the listing, so a change during the listing is
    // seen again by the next quick test.
    snap.Signature = ReadSignature(b.Config.Maildir);
    std::vector<MaildirFile> files;
    snap.Readable = snap.Signature.Readable && ListMessages(b.Config.Maildir, files);
    if (!snap.Readable) {
        // Marking the signature unreadable lets a later readable signature differ from the one
        // stored at confirmation.
        snap.Signature.Readable = false;
        snap.Error = ErrMaildir;
        return snap;
    }
    Contents catalogue;
    for (const MaildirFile& file : files) {
        const auto old = b.Catalogue.find(file.UniqueName);
        // A file whose type is read for the first time is opened by MessageType only here, so each
        // file's header is read once for as long as it stays in the Catalogue.
        if (old == b.Catalogue.end() && !file.Waiting)
            continue;  // seen before the library met it: no identifier needed yet
        const Known known = old != b.Catalogue.end() ? old->second : Known{NewId(), MessageType(file.Path)};
        catalogue.emplace(file.UniqueName, known);
        if (file.Waiting)
            snap.Waiting.emplace(file.UniqueName, known);
    }
    // Files that are gone take their identifiers with them.
    b.Catalogue = std::move(catalogue);
    return snap;
}

std::vector<ListedGroup> MailboxStore::AllGroups(const Contents& waiting) const
{
    // Keyed by type letter, so the groups come out in letter order; every flag is 0.
    std::map<char, ListedGroup> groups;
    for (const auto& [name, known] : waiting) {
        ListedGroup& group = groups[known.Type];
        group.Type = known.Type;
        group.Messages.push_back({known.Id, 0});
    }
    std::vector<ListedGroup> out;
    for (auto& [type, group] : groups) {
        std::sort(group.Messages.begin(), group.Messages.end(),
                  [](const ListedMessage& a, const ListedMessage& b) { return a.Id < b.Id; });
        // The 16-bit count keeps the number modulo 65536, which the agent reduces further.
        group.Count = static_cast<std::uint16_t>(group.Messages.size());
        out.push_back(std::move(group));
    }
    return out;
}

std::vector<ListedGroup> MailboxStore::ChangeGroups(const Contents& before, const Contents& now) const
{
    std::map<char, ListedGroup> groups;
    // Each type's added messages come first and its removed ones after, each in unique-name order;
    // a message present in both sets is not reported even if its type differs.
    for (const auto& [name, known] : now)
        if (!before.count(name))
            groups[known.Type].Messages.push_back({known.Id, 0});
    for (const auto& [name, known] : before)
        if (!now.count(name))
            groups[known.Type].Messages.push_back({known.Id, FlagRemoved});
    std::vector<ListedGroup> out;
    for (auto& [type, group] : groups) {
        group.Type = type;
        group.Count = static_cast<std::uint16_t>(group.Messages.size());
        out.push_back(std::move(group));
    }
    return out;
}

void MailboxStore::DiscardPending()
{
    // Clearing ReadAgainPending also destroys the ChangeLists that own the records ReadAgain
    // handed out.
    ListPending.clear();
    ReadAgainPending.clear();
    List.reset();
}

ChangeList& MailboxStore::StartList()
{
    DiscardPending();
    List = std::make_unique<ChangeList>();
    return *List;
}

std::int32_t MailboxStore::Read(std::int32_t mode, MailboxRecord** head)
{
    if (!head || (mode != ModeAll && mode != ModeChanges))
        return ErrBadArgument;
    StartList();
    for (std::size_t i = 0; i < Boxes.size(); ++i) {
        const Box& box = Boxes[i];
        Pending pending;
        pending.Box = i;
        pending.Snap = Scan(i);
        // A readable box in ModeAll never needs a sync; in ModeChanges an unconfirmed state or a
        // new UIDVALIDITY does, and a sync record carries no groups.
        pending.Sync = !pending.Snap.Readable || (mode == ModeChanges && (!box.Valid || Renumbered(box, pending.Snap)));
        std::vector<ListedGroup> groups;
        if (!pending.Sync)
            groups = mode == ModeAll ? AllGroups(pending.Snap.Waiting) : ChangeGroups(box.Confirmed, pending.Snap.Waiting);
        MailboxRecord* record =
            List->Append(box.Config.Name, box.Config.Line, pending.Sync ? SyncError : 0, groups);
        // The record pointer is the key by which ReadAgain and ConfirmAll find this snapshot
        // again.
        ListPending.emplace(record, std::move(pending));
    }
    *head = List->Head();
    return ResultOk;
}

std::int32_t MailboxStore::ReadAgain(MailboxRecord** record, std::int32_t mode, MailboxRecord* which)
{
    if (!record)
        return ErrBadArgument;
    // The listed record is named by which when given, else by *record; the caller's pointer is
    // cleared before any later failure can return.
    const MailboxRecord* original = which ? which : *record;
    *record = nullptr;
    if (mode != ModeAll && mode != ModeChanges)
        return ErrBadArgument;
    auto listed = ListPending.find(original);
    if (listed == ListPending.end())
        return ErrBadArgument;
    const std::size_t index = listed->second.Box;
    const Box& box = Boxes[index];
    Again again;
    again.State.Box = index;
    again.State.Snap = Scan(index);
    // An unreadable box returns its scan's error, such as ErrMaildir, and nothing is parked.
    if (!again.State.Snap.Readable)
        return again.State.Snap.Error;
    const bool full = mode == ModeAll || !box.Valid || Renumbered(box, again.State.Snap);
    const auto groups = full ? AllGroups(again.State.Snap.Waiting) : ChangeGroups(box.Confirmed, again.State.Snap.Waiting);
    again.Record = std::make_unique<ChangeList>();
    // The record is kept alive by its ChangeList, which lives in the ReadAgainPending entry until
    // it is confirmed or discarded.
    MailboxRecord* fresh = again.Record->Detached(box.Config.Name, box.Config.Line, 0, groups);
    ReadAgainPending.emplace(fresh, std::move(again));
    *record = fresh;
    return ResultOk;
}

std::int32_t MailboxStore::ConfirmOne(MailboxRecord** record)
{
    if (!record || !*record)
        return ErrBadArgument;
    auto it = ReadAgainPending.find(*record);
    if (it == ReadAgainPending.end())
        return ErrBadArgument;
    Pending& pending = it->second.State;
    Box& box = Boxes[pending.Box];
    Confirm(box, pending.Snap);
    // Tells ConfirmAll to keep this state instead of clearing it for a box listed as SyncError.
    box.ReadAgainConfirmed = true;
    ReadAgainPending.erase(it);
    *record = nullptr;
    return ResultOk;
}

std::int32_t MailboxStore::ConfirmAll(MailboxRecord** head)
{
    if (!head)
        return ErrBadArgument;
    if (!List)
        return ErrNoList;
    // Only the head returned by the current Read is accepted.
    if (*head != List->Head())
        return ErrBadArgument;
    for (auto& [record, pending] : ListPending) {
        Box& box = Boxes[pending.Box];
        if (pending.Sync) {
            // Read again and confirmed on its own: that state stands.
            if (!box.ReadAgainConfirmed) {
                // The box stays invalid but records the signature and version it was seen with.
                box.Confirmed.clear();
                box.Valid = false;
                box.Signature = pending.Snap.Signature;
                box.HaveSignature = true;
                box.Version = pending.Snap.Version;
                box.HaveVersion = true;
            }
        } else {
            Confirm(box, pending.Snap);
        }
    }
    for (Box& box : Boxes)
        box.ReadAgainConfirmed = false;
    DiscardPending();
    *head = nullptr;
    return ResultOk;
}

}  // namespace agentqx
