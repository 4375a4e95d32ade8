#include "ImapWatcher.h"

#include "Diagnostics.h"
#include "ImapUrl.h"
#include "MessageType.h"
#include "agentqx_abi.h"

#include <algorithm>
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

ImapWatcher::ImapWatcher(std::string name, ImapConfig config)
    : NetworkThread("the thread of mailbox " + name), Name(std::move(name)), Config(std::move(config)),
      Quoted(ImapQuotedMailbox(Config.Folder))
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
        // Nothing may escape the thread (it would end the agent).
        try {
            Look();
        } catch (const std::exception& e) {
            Connection.reset();
            Publish(ErrMailServer, std::string("look failed: ") + e.what());
        } catch (...) {
            Connection.reset();
            Publish(ErrMailServer, "look failed");
        }
        WaitForNextLook();
    }
    Connection.reset();
}

void ImapWatcher::WaitForNextLook()
{
    const auto due = std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(Config.PollSeconds));
    std::unique_lock<std::mutex> lock(Mutex);
    Woken.wait_until(lock, due, [this] { return Stopping.load(); });
}

void ImapWatcher::Look()
{
    // A kept connection may have been closed by the server since the last look (a restart,
    // an idle limit): that costs one more try on a new connection, not an outage.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool kept = Connection != nullptr;
        if (!Connection) {
            Connection = std::make_unique<ImapConnection>(Config, Name, Multi, Stopping);
            const ImapFault fault = Connection->Open();
            if (fault != ImapFault::None) {
                const std::string why = Connection->Failure();
                Connection.reset();
                if (fault != ImapFault::Stopped)
                    Publish(fault == ImapFault::LoginRefused ? ErrMailLogin : ErrMailServer, why);
                return;
            }
        }
        std::uint32_t validity = 0;
        std::map<std::uint32_t, char> waiting;
        std::string why;
        switch (ReadFolder(*Connection, validity, waiting, why)) {
        case LookResult::Read:
            Publish(ResultOk, {}, validity, std::move(waiting));
            return;
        case LookResult::NoFolder:
            Publish(ErrMailFolder, why);
            return;
        case LookResult::Stopped:
            return;
        case LookResult::Broken: {
            Connection.reset();
            if (!kept) {
                Publish(ErrMailServer, why);
                return;
            }
            Trace("mailbox %s: kept connection failed (%s); a new one", Name.c_str(), why.c_str());
            break;
        }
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
    if (replies[0].Status != ImapStatus::Ok) {
        // The connection stays: the server answers, only the folder is not there (or not ours).
        why = replies[0].Completion;
        return LookResult::NoFolder;
    }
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
        TypesValidity = validity;
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::uint32_t> unknown;
    for (std::uint32_t uid : uids)
        if (!Types.count(uid))
            unknown.push_back(uid);
    if (!FetchTypes(connection, unknown, why))
        return Stopping.load() ? LookResult::Stopped : LookResult::Broken;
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
    return LookResult::Read;
}

bool ImapWatcher::FetchTypes(ImapConnection& connection, const std::vector<std::uint32_t>& uids, std::string& why)
{
    for (std::size_t from = 0; from < uids.size(); from += FetchBatch) {
        const std::vector<std::uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), from + FetchBatch)));
        std::vector<ImapReply> replies;
        const ImapFault fault =
            connection.Exchange({"UID FETCH " + UidSet(batch) + " (UID BODY.PEEK[HEADER.FIELDS (X-Message-Type)])"}, replies);
        if (fault != ImapFault::None || replies[0].Status != ImapStatus::Ok) {
            why = fault != ImapFault::None ? connection.Failure() : "the fetch was refused: " + replies[0].Completion;
            return false;
        }
        for (const ImapResponse& response : replies[0].Data) {
            std::uint32_t uid = 0;
            std::string header;
            if (HeaderFetchOf(response, uid, header))
                Types[uid] = TypeOfHeader(header);
        }
    }
    return true;
}

void ImapWatcher::Publish(std::int32_t error, const std::string& why, std::uint32_t validity,
                          std::map<std::uint32_t, char> waiting)
{
    std::int32_t before = 0;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        before = Published.Looked ? Published.Error : -1;
        changed = !Published.Looked || Published.Error != error
                  || (error == ResultOk && (Published.UidValidity != validity || Published.Waiting != waiting));
        if (changed) {
            Published.Looked = true;
            Published.Error = error;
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
    if (error != ResultOk && error != before)
        Report("mailbox %s (%s:%d, folder %s): %s: %s", Name.c_str(), Config.Host.c_str(), Config.Port,
               Config.Folder.c_str(),
               error == ErrMailLogin ? "login refused" : error == ErrMailFolder ? "folder not there" : "server unavailable",
               why.c_str());
    else if (error == ResultOk && before > 0)
        Report("mailbox %s: server answers again", Name.c_str());
    Trace("mailbox %s: %s", Name.c_str(), error == ResultOk ? "folder read, changes published" : why.c_str());
}

}  // namespace agentqx
