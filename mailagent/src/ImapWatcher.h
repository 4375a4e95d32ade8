// One mailbox on an IMAP server, watched by a thread of its own: every [imap] poll seconds
// it looks at the folder over a connection it keeps open, and publishes what it found.
// The entry points only read the last published view, under a short lock; nothing they
// do waits for the server.
//
// A look sends EXAMINE (read-only: nothing the library does changes a flag) and
// UID SEARCH UNSEEN UNDELETED together, in one round trip: the folder opened afresh shows
// the messages as they are now (a folder kept open would show the state of the previous
// command, and would never notice that it was deleted and made again), and the UIDs of
// the waiting messages are the answer. Only messages not met before cost more: one
// UID FETCH of their X-Message-Type header (BODY.PEEK, so \Seen is never set), once.
//
// Between looks the thread waits in IDLE when the server offers it, and looks at once
// when the server reports a change; the poll interval still ends every wait. A look that
// fails is followed by a longer wait each time (from the poll interval, doubling, up to
// MaxBackOffSeconds), and a refused login is not tried again before LoginRetrySeconds: a
// server's guard against password guessing (fail2ban, Dovecot's penalty) must not ban the
// agent's address. A message whose header the server will not give counts as text.
#pragma once

#include "Config.h"
#include "ImapConnection.h"
#include "NetworkThread.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agentqx {

// What the last look found. Error 0: the folder was read; otherwise why not
// (ErrMailServer, ErrMailLogin, ErrMailFolder), and the rest is what was read before.
struct ImapView {
    bool Looked = false;                    // a look has ended, well or not
    std::int32_t Error = 0;
    std::uint32_t UidValidity = 0;
    std::map<std::uint32_t, char> Waiting;  // UID -> type letter
    std::uint64_t Version = 0;              // changes whenever anything above changes
};

// The watcher's waits, in seconds; tests shorten them.
struct ImapTiming {
    double MaxBackOffSeconds = 600;
    double LoginRetrySeconds = 60;
    double IdleRenewSeconds = 28 * 60;  // servers may end an IDLE after 30 minutes
    double LookTimeouts = 3;            // a whole look may last this many time-outs
    // IDLE costs two round trips per wait; with a poll interval this short the next look
    // is as quick as a change report.
    double IdleFromPollSeconds = 1;
};

// Stop leaves the view as it was.
class ImapWatcher : public NetworkThread {
public:
    ImapWatcher(std::string name, ImapConfig config, ImapTiming timing = {});
    ~ImapWatcher() override;

    ImapView View() const;
    // The view without its messages: cheap enough for every quick test.
    ImapView Summary() const;

private:
    // Refused: the server would not open the folder for a passing reason (server trouble,
    // the connection stays). FetchBroken: the connection was lost during a header fetch.
    enum class LookResult { Read, NoFolder, Refused, Broken, FetchBroken, Stopped };

    void Run() override;
    // The look's result code (ResultOk, ErrMailServer, ...), or -1 when stopped.
    std::int32_t Look();
    LookResult ReadFolder(ImapConnection& connection, std::uint32_t& validity, std::map<std::uint32_t, char>& waiting,
                          std::string& why);
    LookResult FolderRefused(ImapConnection& connection, const ImapReply& examine, std::string& why);
    LookResult FetchTypes(ImapConnection& connection, const std::vector<std::uint32_t>& uids, std::string& why);
    void Publish(std::int32_t error, const std::string& why, std::uint32_t validity = 0,
                 std::map<std::uint32_t, char> waiting = {});
    // After a look with that result: waits for the next one (poll interval or back-off),
    // in IDLE where it can.
    void WaitForNextLook(std::int32_t result);
    bool IdleUntil(std::chrono::steady_clock::time_point due);

    const std::string Name;
    const ImapConfig Config;
    const ImapTiming Timing;
    const std::string Quoted;  // the folder as EXAMINE takes it
    ImapView Published;        // under Mutex

    // Used by the thread alone.
    std::unique_ptr<ImapConnection> Connection;
    std::uint32_t TypesValidity = 0;
    std::map<std::uint32_t, char> Types;  // the type of every message met under TypesValidity
    // Header fetches cut off by a lost connection: fetch one message at a time, and count
    // for each message how often its own fetch lost the connection.
    bool FetchSingly = false;
    std::map<std::uint32_t, int> LostFetches;
    int FailedLooks = 0;  // in a row
    bool IdleRefused = false;
};

}  // namespace agentqx
