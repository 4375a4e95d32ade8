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
#pragma once

#include "Config.h"
#include "ImapConnection.h"
#include "NetworkThread.h"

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

// Stop leaves the view as it was.
class ImapWatcher : public NetworkThread {
public:
    ImapWatcher(std::string name, ImapConfig config);
    ~ImapWatcher() override;

    ImapView View() const;
    // The view without its messages: cheap enough for every quick test.
    ImapView Summary() const;

private:
    enum class LookResult { Read, NoFolder, Broken, Stopped };

    void Run() override;
    void Look();
    LookResult ReadFolder(ImapConnection& connection, std::uint32_t& validity, std::map<std::uint32_t, char>& waiting,
                          std::string& why);
    bool FetchTypes(ImapConnection& connection, const std::vector<std::uint32_t>& uids, std::string& why);
    void Publish(std::int32_t error, const std::string& why, std::uint32_t validity = 0,
                 std::map<std::uint32_t, char> waiting = {});
    void WaitForNextLook();

    const std::string Name;
    const ImapConfig Config;
    const std::string Quoted;  // the folder as EXAMINE takes it
    ImapView Published;        // under Mutex

    // Used by the thread alone.
    std::unique_ptr<ImapConnection> Connection;
    std::uint32_t TypesValidity = 0;
    std::map<std::uint32_t, char> Types;  // the type of every message met under TypesValidity
};

}  // namespace agentqx
