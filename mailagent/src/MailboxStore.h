// The mailboxes as the library tracks them: for each one the messages that were waiting
// at the last read the agent confirmed, and the list of changes it has not confirmed yet.
// A mailbox is a Maildir, read when the agent asks, or a folder on an IMAP server, whose
// thread (ImapWatcher) looks at it on its own: what the agent asks is answered from the
// last look, without waiting for the server.
//
// A mailbox that could not be read at the last confirmed read, or cannot be read now, is
// reported with status SyncError: its state is unknown and the agent has to read it again
// in full (ReadAgain). So is an IMAP folder whose UIDVALIDITY changed: its UIDs mean other
// messages now. Reading it again fails while the mailbox stays unreadable: ErrMaildir for
// a Maildir; ErrMailServer, ErrMailLogin or ErrMailFolder for an IMAP folder.
//
// An IMAP folder not looked at yet counts as empty and is no error: its messages are
// reported as new once the first look has found them.
//
// Message identifiers are the library's own and unique over all mailboxes (two folders
// have UIDs of the same numbers); an IMAP message keeps its identifier under the same
// UIDVALIDITY, whatever its flags do.
#pragma once

#include "ChangeList.h"
#include "Config.h"
#include "ImapWatcher.h"
#include "Maildir.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agentqx {

class MailboxStore {
public:
    explicit MailboxStore(std::vector<MailboxConfig> boxes);

    // Starts the threads of the IMAP mailboxes that do not run; false when one cannot start.
    bool StartWatching();
    // Ends them at once, transfers in progress included; the last looks are kept.
    void StopWatching();

    // True when some mailbox may differ from the last confirmed read.
    bool MayHaveChanged() const;

    // Builds the change list for mode ModeAll or ModeChanges; any earlier unconfirmed
    // list is discarded first.
    std::int32_t Read(std::int32_t mode, MailboxRecord** head);
    std::int32_t ReadAgain(MailboxRecord** record, std::int32_t mode, MailboxRecord* which);
    std::int32_t ConfirmOne(MailboxRecord** record);
    std::int32_t ConfirmAll(MailboxRecord** head);
    // Forgets everything not yet confirmed.
    void DiscardPending();

    // For lists whose shape is made by hand (test builds).
    ChangeList& StartList();

private:
    struct Known {
        std::uint32_t Id = 0;
        char Type = 'T';
    };
    using Contents = std::map<std::string, Known>;  // unique name -> message

    struct Box {
        MailboxConfig Config;
        Contents Confirmed;
        bool Valid = false;          // Confirmed is the mailbox's state as last confirmed
        bool HaveSignature = false;
        MaildirSignature Signature;  // as at the last confirmed read
        bool ReadAgainConfirmed = false;
        // Identifier and type of every message file the Maildir holds, waiting or not,
        // so that a message keeps its identifier for as long as its file exists; for an
        // IMAP folder, of every message met under the current UIDVALIDITY, waiting or not.
        Contents Catalogue;
        // An IMAP folder: its thread, and the version of its view and its UIDVALIDITY
        // (0: not known yet) at the last confirmed read.
        std::unique_ptr<ImapWatcher> Remote;
        bool HaveVersion = false;
        std::uint64_t Version = 0;
        std::uint32_t UidValidity = 0;
    };

    struct Snapshot {
        MaildirSignature Signature;
        bool Readable = false;
        std::int32_t Error = 0;        // why it is not readable
        Contents Waiting;
        std::uint64_t Version = 0;     // an IMAP folder's view
        std::uint32_t UidValidity = 0;
    };

    struct Pending {
        std::size_t Box = 0;
        Snapshot Snap;
        bool Sync = false;
    };

    Snapshot Scan(std::size_t box);
    Snapshot ScanRemote(Box& box);
    // An IMAP folder whose UIDVALIDITY is no longer the confirmed one.
    static bool Renumbered(const Box& box, const Snapshot& snap);
    static void Confirm(Box& box, Snapshot& snap);
    std::vector<ListedGroup> AllGroups(const Contents& waiting) const;
    std::vector<ListedGroup> ChangeGroups(const Contents& before, const Contents& now) const;
    std::uint32_t NewId();

    std::vector<Box> Boxes;
    std::uint32_t NextId = 1;

    std::unique_ptr<ChangeList> List;
    std::map<const MailboxRecord*, Pending> ListPending;
    struct Again {
        std::unique_ptr<ChangeList> Record;
        Pending State;
    };
    std::map<const MailboxRecord*, Again> ReadAgainPending;
};

}  // namespace agentqx
