#include "ImapWatcher.h"

#include "Diagnostics.h"
#include "ImapUrl.h"
#include "MessageType.h"
#include "agentqx_abi.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace agentqx {

namespace {

// The UIDs as an IMAP sequence set ("3:5,9"); uids sorted.
std::string UidSet(const std::vector<std::uint32_t>& uids)
{
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!set.empty())
            set += ',';
        set += std::to_string(uids[i]);
        if (j > i)
            set += ":" + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

// A fetch command names at most this many messages: a mailbox full of new messages after
// a long outage is fetched in pieces, each well within the time-out.
constexpr std::size_t FetchBatch = 500;

}  // namespace

ImapWatcher::ImapWatcher(std::string name, ImapConfig config, ImapTiming timing)
    : NetworkThread("the thread of mailbox " + name), Name(std::move(name)), Config(std::move(config)),
      Timing(timing), Quoted(ImapQuotedMailbox(Config.Folder))
{
}

ImapWatcher::~ImapWatcher() { Stop(); }

ImapView ImapWatcher::View() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Published;
}

ImapView ImapWatcher::Summary() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    ImapView summary;
    summary.Looked = Published.Looked;
    summary.Error = Published.Error;
    summary.UidValidity = Published.UidValidity;
    summary.Version = Published.Version;
    return summary;
}

void ImapWatcher::Run()
{
    while (!Stopping.load()) {
        std::int32_t result = -1;
        // Nothing may escape the thread (it would end the agent).
        try {
            result = Look();
        } catch (const std::exception& e) {
            Connection.reset();
            Publish(result = ErrMailServer, std::string("look failed: ") + e.what());
        } catch (...) {
            Connection.reset();
            Publish(result = ErrMailServer, "look failed");
        }
        WaitForNextLook(result);
    }
    Connection.reset();
}

void ImapWatcher::WaitForNextLook(std::int32_t result)
{
    using Seconds = std::chrono::duration<double>;
    double wait = Config.PollSeconds;
    if (result > 0) {
        // poll, 2 poll, 4 poll, ... up to the longest back-off (or the poll, when longer).
        FailedLooks = std::min(FailedLooks + 1, 40);
        wait = std::max(Config.PollSeconds,
                        std::min(Config.PollSeconds * std::ldexp(1.0, FailedLooks - 1), Timing.MaxBackOffSeconds));
        if (result == ErrMailLogin)
            wait = std::max(wait, Timing.LoginRetrySeconds);
    } else if (result == ResultOk) {
        FailedLooks = 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(Seconds(wait));
    if (result == ResultOk && Config.PollSeconds > Timing.IdleFromPollSeconds && Connection && Connection->OffersIdle()
        && !IdleRefused && IdleUntil(due))
        return;
    std::unique_lock<std::mutex> lock(Mutex);
    Woken.wait_until(lock, due, [this] { return Stopping.load(); });
}

// True when the wait is over: the server reported a change, due came, or stop. False
// when IDLE cannot be used; the caller then simply waits.
bool ImapWatcher::IdleUntil(std::chrono::steady_clock::time_point due)
{
    const auto renew = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(Timing.IdleRenewSeconds));
    while (!Stopping.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= due)
            return true;
        bool changed = false;
        bool refused = false;
        const ImapFault fault = Connection->Idle(std::min(due, now + renew), changed, refused);
        if (fault == ImapFault::Stopped)
            return true;
        if (fault != ImapFault::None) {
            // Gone while idling: the next look, at once, opens a new connection.
            Trace("mailbox %s: connection lost while idling (%s)", Name.c_str(), Connection->Failure().c_str());
            Connection.reset();
            return true;
        }
        if (refused) {
            IdleRefused = true;
            return false;
        }
        if (changed) {
            Trace("mailbox %s: the server reports a change", Name.c_str());
            return true;
        }
    }
    return true;
}

std::int32_t ImapWatcher::Look()
{
    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(Config.TimeoutSeconds * Timing.LookTimeouts));
    // A kept connection may have been closed by the server since the last look (a restart,
    // an idle limit): that costs one more try on a new connection, not an outage. So does a
    // connection lost while one message's header was fetched, as long as each new one gets
    // further (a message whose fetch ends the session twice counts as text).
    bool retryKept = true;
    for (int fetchRetries = 0;;) {
        const bool kept = Connection != nullptr;
        if (!Connection) {
            Connection = std::make_unique<ImapConnection>(Config, Name, Multi, Stopping);
            const ImapFault fault = Connection->Open();
            if (fault != ImapFault::None) {
                const std::string why = Connection->Failure();
                Connection.reset();
                if (fault == ImapFault::Stopped)
                    return -1;
                const std::int32_t code = fault == ImapFault::LoginRefused ? ErrMailLogin : ErrMailServer;
                Publish(code, why);
                return code;
            }
        }
        Connection->SetDeadline(deadline);
        std::uint32_t validity = 0;
        std::map<std::uint32_t, char> waiting;
        std::string why;
        switch (ReadFolder(*Connection, validity, waiting, why)) {
        case LookResult::Read:
            Publish(ResultOk, {}, validity, std::move(waiting));
            return ResultOk;
        case LookResult::NoFolder:
            Publish(ErrMailFolder, why);
            return ErrMailFolder;
        case LookResult::Refused:
            Publish(ErrMailServer, why);
            return ErrMailServer;
        case LookResult::Stopped:
            return -1;
        case LookResult::FetchBroken:
            Connection.reset();
            if (++fetchRetries <= 4 && std::chrono::steady_clock::now() < deadline) {
                Trace("mailbox %s: connection lost during a header fetch (%s); a new one", Name.c_str(), why.c_str());
                continue;
            }
            Publish(ErrMailServer, why);
            return ErrMailServer;
        case LookResult::Broken:
            Connection.reset();
            if (!kept || !retryKept) {
                Publish(ErrMailServer, why);
                return ErrMailServer;
            }
            retryKept = false;
            Trace("mailbox %s: kept connection failed (%s); a new one", Name.c_str(), why.c_str());
            continue;
        }
    }
}

ImapWatcher::LookResult ImapWatcher::ReadFolder(ImapConnection& connection, std::uint32_t& validity,
                                                std::map<std::uint32_t, char>& waiting, std::string& why)
{
    std::vector<ImapReply> replies;
    const ImapFault fault = connection.Exchange({"EXAMINE " + Quoted, "UID SEARCH UNSEEN UNDELETED"}, replies);
    if (fault == ImapFault::Stopped)
        return LookResult::Stopped;
    if (fault != ImapFault::None) {
        why = connection.Failure();
        return LookResult::Broken;
    }
    if (replies[0].Status != ImapStatus::Ok)
        return FolderRefused(connection, replies[0], why);
    bool haveValidity = false;
    for (const ImapResponse& response : replies[0].Data)
        if (const auto v = UidValidityOf(response)) {
            validity = *v;
            haveValidity = true;
        }
    std::vector<std::uint32_t> uids;
    for (const ImapResponse& response : replies[1].Data)
        SearchResultOf(response, uids);
    if (!haveValidity || replies[1].Status != ImapStatus::Ok) {
        why = !haveValidity ? "the folder has no UIDVALIDITY" : "the search was refused: " + replies[1].Completion;
        return LookResult::Broken;
    }

    if (validity != TypesValidity) {
        Types.clear();
        LostFetches.clear();
        TypesValidity = validity;
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::uint32_t> unknown;
    for (std::uint32_t uid : uids)
        if (!Types.count(uid))
            unknown.push_back(uid);
    if (const LookResult fetched = FetchTypes(connection, unknown, why); fetched != LookResult::Read)
        return fetched;
    for (std::uint32_t uid : uids) {
        const auto known = Types.find(uid);
        // A message the fetch did not return was expunged in between.
        if (known != Types.end())
            waiting.emplace(uid, known->second);
    }
    // Types of messages that no longer wait are kept (one marked unseen again is not
    // fetched twice) as long as they do not outnumber the waiting ones by far.
    if (Types.size() > 2 * waiting.size() + 1000)
        std::erase_if(Types, [&](const auto& entry) { return !waiting.count(entry.first); });
    if (LostFetches.size() > 1000)
        LostFetches.clear();
    return LookResult::Read;
}

// Only a folder the server says is not there is ErrMailFolder: NONEXISTENT, or a refusal
// without a code for a folder that LIST does not show. Anything else ([UNAVAILABLE],
// [SERVERBUG], [LIMIT], BAD, ...) passes and is server trouble.
ImapWatcher::LookResult ImapWatcher::FolderRefused(ImapConnection& connection, const ImapReply& examine,
                                                   std::string& why)
{
    why = examine.Completion;
    const std::string code = ResponseCodeOf(examine.Completion);
    if (examine.Status == ImapStatus::No && code == "NONEXISTENT")
        return LookResult::NoFolder;
    if (examine.Status != ImapStatus::No || !code.empty())
        return LookResult::Refused;
    std::vector<ImapReply> replies;
    const ImapFault fault = connection.Exchange({"LIST \"\" " + Quoted}, replies);
    if (fault == ImapFault::Stopped)
        return LookResult::Stopped;
    if (fault != ImapFault::None) {
        why = connection.Failure();
        return LookResult::Broken;
    }
    const bool listed = std::any_of(replies[0].Data.begin(), replies[0].Data.end(), IsListResponse);
    return replies[0].Status == ImapStatus::Ok && !listed ? LookResult::NoFolder : LookResult::Refused;
}

ImapWatcher::LookResult ImapWatcher::FetchTypes(ImapConnection& connection, const std::vector<std::uint32_t>& uids,
                                                std::string& why)
{
    const auto fetch = [&](const std::vector<std::uint32_t>& set, ImapReply& reply) {
        std::vector<ImapReply> replies;
        const ImapFault fault =
            connection.Exchange({"UID FETCH " + UidSet(set) + " (UID BODY.PEEK[HEADER.FIELDS (X-Message-Type)])"}, replies);
        if (fault == ImapFault::None) {
            reply = std::move(replies[0]);
            for (const ImapResponse& response : reply.Data) {
                std::uint32_t uid = 0;
                std::string header;
                if (HeaderFetchOf(response, uid, header))
                    Types[uid] = TypeOfHeader(header);
            }
        } else {
            why = connection.Failure();
        }
        return fault;
    };
    // In batches while the server gives them; a batch it refuses, and every message after
    // a connection lost during a fetch, one at a time.
    std::vector<std::uint32_t> singly;
    for (std::size_t from = 0; from < uids.size(); from += FetchBatch) {
        const std::vector<std::uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), from + FetchBatch)));
        if (FetchSingly || batch.size() == 1) {
            singly.insert(singly.end(), batch.begin(), batch.end());
            continue;
        }
        ImapReply reply;
        const ImapFault fault = fetch(batch, reply);
        if (fault == ImapFault::Stopped)
            return LookResult::Stopped;
        if (fault != ImapFault::None) {
            FetchSingly = true;
            return LookResult::FetchBroken;
        }
        if (reply.Status != ImapStatus::Ok)
            for (std::uint32_t uid : batch)
                if (!Types.count(uid))
                    singly.push_back(uid);
    }
    for (std::uint32_t uid : singly) {
        if (Types.count(uid))
            continue;
        ImapReply reply;
        const ImapFault fault = fetch({uid}, reply);
        if (fault == ImapFault::Stopped)
            return LookResult::Stopped;
        if (fault != ImapFault::None) {
            FetchSingly = true;
            if (++LostFetches[uid] >= 2) {
                Types[uid] = 'T';
                Trace("mailbox %s: UID %u: the server ends the session at its header (%s); counted as text",
                      Name.c_str(), uid, why.c_str());
            }
            return LookResult::FetchBroken;
        }
        if (reply.Status != ImapStatus::Ok && !Types.count(uid)) {
            Types[uid] = 'T';
            Trace("mailbox %s: UID %u: the server refuses its header (%s); counted as text", Name.c_str(), uid,
                  reply.Completion.c_str());
        }
    }
    FetchSingly = false;
    return LookResult::Read;
}

void ImapWatcher::Publish(std::int32_t error, const std::string& why, std::uint32_t validity,
                          std::map<std::uint32_t, char> waiting)
{
    std::int32_t before = 0;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        before = Published.Looked ? Published.Error : -1;
        // A trouble whose code changes (a login refused, then the server's penalty delaying
        // the answer past the time-out) is still the same trouble: no change to tell.
        changed = !Published.Looked || (Published.Error == ResultOk) != (error == ResultOk)
                  || (error == ResultOk && (Published.UidValidity != validity || Published.Waiting != waiting));
        Published.Error = error;
        if (changed) {
            Published.Looked = true;
            if (error == ResultOk) {
                Published.UidValidity = validity;
                Published.Waiting = std::move(waiting);
            }
            ++Published.Version;
        }
    }
    if (!changed)
        return;
    // The operator learns of each trouble once, when it starts, and when it is over.
    if (error != ResultOk)
        Report("mailbox %s (%s:%d, folder %s): %s: %s", Name.c_str(), Config.Host.c_str(), Config.Port,
               Config.Folder.c_str(),
               error == ErrMailLogin ? "login refused" : error == ErrMailFolder ? "folder not there" : "server unavailable",
               why.c_str());
    else if (error == ResultOk && before > 0)
        Report("mailbox %s: server answers again", Name.c_str());
    Trace("mailbox %s: %s", Name.c_str(), error == ResultOk ? "folder read, changes published" : why.c_str());
}

}  // namespace agentqx
