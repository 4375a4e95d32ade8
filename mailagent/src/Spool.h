// The spool: mails accepted for delivery and not yet taken by the SMTP server, one file
// per mail in a directory, so that they survive a stop or a crash of the agent.
//
// A mail is NNNNNNNNNNNN-SECONDS-PID.mail: a twelve-digit sequence number (the order of
// acceptance; file names sort in that order), the time it was accepted and the process.
// It is written as .NAME.tmp and renamed when complete (see WriteWholeFile); names that
// begin with a dot are never delivered. A mail that can never be delivered is moved into
// the subdirectory failed/ and kept there for the operator.
//
// Add runs on the agent's thread, the other operations on the delivery thread; they
// share the directory and the tally below.
#pragma once

#include "Delivery.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace agentqx {

// What the spool holds, kept in memory as mails come and go, so that it can be read at any
// moment without listing a directory. Its lock is held for a few map operations only, never
// while a mail is transferred or a directory listed, so a reader waits microseconds at most.
class SpoolTally {
public:
    struct Figures {
        std::uint32_t Waiting = 0;
        std::uint32_t Failed = 0;
        std::int64_t OldestAcceptedMs = 0;  // wall clock, ms since the epoch; 0: none waits
    };

    // A mail written into the spool now (agent's thread).
    void Accepted(const std::string& name, std::int64_t acceptedMs);
    // A mail gone from the spool: taken by the server, or vanished.
    void Gone(const std::string& name);
    // A mail moved into failed/.
    void SetAside(const std::string& name);

    // Before a listing of the directory starts: a mark that Reconcile takes, so that a mail
    // accepted while the listing ran is not lost from the tally.
    std::uint64_t ListingStarts();
    // The listing's result replaces what the tally holds: the names waiting (with the
    // acceptance time their names carry) and the number in failed/.
    void Reconcile(std::uint64_t mark, const std::vector<std::pair<std::string, std::int64_t>>& waiting,
                   std::uint32_t failed);

    Figures Read() const;

private:
    struct Entry {
        std::int64_t AcceptedMs;
        std::uint64_t Mark;  // the listing count when it was accepted here
    };
    void erase(std::map<std::string, Entry>::iterator at);

    mutable std::mutex Lock;
    std::map<std::string, Entry> Waiting;
    std::multiset<std::int64_t> Times;  // the acceptance times of Waiting, for the oldest
    std::uint32_t Failed = 0;
    std::uint64_t Listings = 0;
};

class Spool {
public:
    explicit Spool(std::string dir);

    // Creates the directory and failed/, removes temporary files a crash left behind
    // and continues the sequence after the highest number found. False with a reason when
    // the directory cannot be made or written.
    bool Prepare(std::string& error);

    // Writes the mail as a new spool file; ResultOk or ErrSpool.
    std::int32_t Add(const OutgoingMail& mail);

    // The names of the mails waiting, oldest first. The listing also sets the tally right
    // (files removed or added by hand, failed/ emptied by the operator).
    std::vector<std::string> Waiting() const;
    enum class LoadResult { Loaded, Gone, Damaged };
    // Before each attempt (delivery thread). Also sets the tally right by a listing when the
    // last one is more than a second old: the delivery thread may go long without one of its
    // own while the server is away.
    LoadResult Load(const std::string& name, OutgoingMail& mail) const;
    bool Remove(const std::string& name) const;
    // Moves the mail into failed/.
    bool SetAside(const std::string& name) const;

    const std::string& Dir() const { return Directory; }
    std::string FailedDir() const { return Directory + "/failed"; }

    // Read from any thread.
    const SpoolTally& Tally() const { return Count; }

private:
    const std::string Directory;
    std::uint64_t NextSequence = 1;
    mutable SpoolTally Count;
    mutable std::chrono::steady_clock::time_point Listed{};  // the last listing (delivery thread)
};

// The text of a spool file: a first line "AGENTQX-SPOOL 1", the envelope as
// "MAIL FROM:<...>" and "RCPT TO:<...>" lines, an empty line, then the message.
std::string SpoolText(const OutgoingMail& mail);
bool ParseSpoolText(const std::string& text, OutgoingMail& mail);

}  // namespace agentqx
