/*
 * Keeps outgoing mail as one file per message in a spool directory, with a failed directory for
 * mail set aside, plus a tally of what is waiting. A name is a zero-padded sequence, a dash, the
 * acceptance time in seconds, a dash, the process id and ".mail", so sorting names gives
 * acceptance order. Prepare must run first: it clears unfinished temporaries and sets the next
 * sequence above any name on disk. Add, Remove and SetAside change files and tell the tally, while
 * Waiting re-lists the directories and reconciles the tally with them.
 */
#include "Spool.h"

#include "Files.h"
#include "Platform.h"
#include "agentqx_abi.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace agentqx {

namespace {

// With a fixed width of zero-padded digits, string order of names matches numeric sequence order.
constexpr std::size_t SequenceDigits = 12;
const std::string Suffix = ".mail";
const std::string Magic = "AGENTQX-SPOOL 1";

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// A final spool name: the sequence digits, a dash, ..., ".mail".
bool IsMailName(const std::string& name)
{
    // The name must be longer than the 12 digits plus ".mail", with a dash at index 12; for
    // example, "000000000007-5-42.mail" passes.
    if (name.size() <= SequenceDigits + Suffix.size() || name[SequenceDigits] != '-' || !EndsWith(name, Suffix))
        return false;
    return std::all_of(name.begin(), name.begin() + SequenceDigits,
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::uint64_t SequenceOf(const std::string& name)
{
    // Safe to parse because IsMailName has checked that the first 12 characters are digits.
    return std::stoull(name.substr(0, SequenceDigits));
}

// The acceptance time a name carries (its SECONDS), in ms; 0 when it carries none.
std::int64_t AcceptedMsOf(const std::string& name)
{
    // For "000000000007-123-42.mail", from is 13 and the dash is found at 16, so seconds is 123
    // and the result is 123000.
    const std::size_t from = SequenceDigits + 1;
    const std::size_t dash = name.find('-', from);
    // An empty field, or more than 12 digits, gives 0; that limit keeps seconds * 1000 within
    // int64.
    if (dash == std::string::npos || dash == from || dash - from > 12)
        return 0;
    std::int64_t seconds = 0;
    for (std::size_t i = from; i < dash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return 0;
        seconds = seconds * 10 + (name[i] - '0');
    }
    return seconds * 1000;
}

std::int64_t WallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Entry {
    std::string Name;
    bool Regular;
};

std::vector<Entry> Entries(const std::string& dir)
{
    std::vector<Entry> entries;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return entries;
    while (const dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // The type is found now, while the dirent returned by readdir is still valid.
        const bool regular = IsRegularEntry(dir, *e);
        entries.push_back({std::move(name), regular});
    }
    ::closedir(d);
    return entries;
}

bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "PREFIX<value>" from the line; false when the line has another form.
bool Bracketed(const std::string& line, const std::string& prefix, std::string& value)
{
    // The line must hold at least the prefix plus "<>", start with the prefix, then '<', and end
    // with '>'.
    if (line.size() < prefix.size() + 2 || line.compare(0, prefix.size(), prefix) != 0 || line.back() != '>'
        || line[prefix.size()] != '<')
        return false;
    value = line.substr(prefix.size() + 1, line.size() - prefix.size() - 2);
    // Empty brackets count as a line of another form.
    return !value.empty();
}

}  // namespace

std::string SpoolText(const OutgoingMail& mail)
{
    // Four lines (magic, sender, recipient, an empty line) come before the mail's text, which
    // ParseSpoolText expects in exactly this order.
    return Magic + "\nMAIL FROM:<" + mail.From + ">\nRCPT TO:<" + mail.Recipient + ">\n\n" + mail.Text;
}

bool ParseSpoolText(const std::string& text, OutgoingMail& mail)
{
    std::istringstream in(text);
    std::string magic, from, to, empty;
    // getline strips only '\n', so a line ended by CR LF does not match and the text is rejected.
    if (!std::getline(in, magic) || magic != Magic || !std::getline(in, from) || !std::getline(in, to)
        || !std::getline(in, empty) || !empty.empty())
        return false;
    OutgoingMail parsed;
    if (!Bracketed(from, "MAIL FROM:", parsed.From) || !Bracketed(to, "RCPT TO:", parsed.Recipient))
        return false;
    // After the four lines, the stream position is the offset where the mail text begins.
    const auto body = in.tellg();
    // A text that ends right after the empty line has no body and counts as damaged.
    if (body < 0 || static_cast<std::size_t>(body) >= text.size())
        return false;
    parsed.Text = text.substr(static_cast<std::size_t>(body));
    mail = std::move(parsed);
    return true;
}

Spool::Spool(std::string dir) : Directory(std::move(dir)) {}

bool Spool::Prepare(std::string& error)
{
    if (Directory.empty() || !MakeDirectories(Directory) || !MakeDirectories(FailedDir())) {
        error = "cannot create spool directory '" + Directory + "'";
        return false;
    }
    if (!CanWriteInto(Directory)) {
        error = "cannot write into spool directory '" + Directory + "'";
        return false;
    }
    // One library instance owns a spool, so any temporary file is a mail whose writing
    // was cut short; it was never accepted.
    for (const Entry& e : Entries(Directory))
        if (e.Regular && IsTemporaryName(e.Name) && EndsWith(e.Name, ".tmp"))
            std::remove((Directory + "/" + e.Name).c_str());
    // Both the spool and the failed directory are searched, so a set-aside mail's sequence is
    // never issued again; with none found, numbering starts at 1.
    std::uint64_t highest = 0;
    for (const std::string& dir : {Directory, FailedDir()})
        for (const Entry& e : Entries(dir))
            if (IsMailName(e.Name))
                highest = std::max(highest, SequenceOf(e.Name));
    NextSequence = highest + 1;
    // The returned list is not needed; the call is made for the reconciling it does.
    Waiting();  // the tally starts from what an earlier run left
    return true;
}

std::int32_t Spool::Add(const OutgoingMail& mail)
{
    // Twelve digits plus the terminating NUL.
    char sequence[SequenceDigits + 1];
    // Zero-padded to the full width, so sequence 7 becomes "000000000007".
    std::snprintf(sequence, sizeof sequence, "%0*llu", static_cast<int>(SequenceDigits),
                  static_cast<unsigned long long>(NextSequence));
    const std::string name = std::string(sequence) + "-" + std::to_string(std::time(nullptr)) + "-"
                             + std::to_string(::getpid()) + Suffix;
    const std::string text = SpoolText(mail);
    // A directory removed by hand is made again.
    if (!WriteWholeFile(Directory, name, text)
        && !(MakeDirectories(Directory) && MakeDirectories(FailedDir()) && WriteWholeFile(Directory, name, text)))
        return ErrSpool;
    // The sequence advances only after the file is written, so a failed Add reuses the number.
    ++NextSequence;
    // The tally gets milliseconds, which is finer than the seconds kept in the name.
    Count.Accepted(name, WallClockMs());
    return ResultOk;
}

std::vector<std::string> Spool::Waiting() const
{
    // Load reads this to decide whether the listing is stale.
    Listed = std::chrono::steady_clock::now();
    // The mark is taken before the directories are read, so any Accepted from here on records a
    // Mark at least this high.
    const std::uint64_t mark = Count.ListingStarts();
    std::vector<std::string> names;
    for (Entry& e : Entries(Directory))
        if (e.Regular && IsMailName(e.Name))
            names.push_back(std::move(e.Name));
    // Sorted names are in sequence order, the oldest first.
    std::sort(names.begin(), names.end());
    std::uint32_t failed = 0;
    for (const Entry& e : Entries(FailedDir()))
        failed += e.Regular && IsMailName(e.Name) ? 1 : 0;
    std::vector<std::pair<std::string, std::int64_t>> listed;
    listed.reserve(names.size());
    for (const std::string& name : names)
        listed.emplace_back(name, AcceptedMsOf(name));
    Count.Reconcile(mark, listed, failed);
    return names;
}

Spool::LoadResult Spool::Load(const std::string& name, OutgoingMail& mail) const
{
    // Re-lists when the last listing is more than a second old, so the tally follows files that
    // changed on disk.
    if (std::chrono::steady_clock::now() - Listed > std::chrono::seconds(1))
        Waiting();
    const std::string path = Directory + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // The file exists but cannot be opened, so it is reported as damaged rather than gone.
        if (IsRegularFile(path))
            return LoadResult::Damaged;
        Count.Gone(name);
        return LoadResult::Gone;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Both a failed read and a text without the spool layout count as damaged.
    if (in.bad() || !ParseSpoolText(text, mail))
        return LoadResult::Damaged;
    return LoadResult::Loaded;
}

bool Spool::Remove(const std::string& name) const
{
    if (std::remove((Directory + "/" + name).c_str()) != 0)
        return false;
    Count.Gone(name);
    return true;
}

bool Spool::SetAside(const std::string& name) const
{
    // The name is kept, so Prepare still sees its sequence in the failed directory.
    if (std::rename((Directory + "/" + name).c_str(), (FailedDir() + "/" + name).c_str()) != 0)
        return false;
    Count.SetAside(name);
    return true;
}

void SpoolTally::erase(std::map<std::string, Entry>::iterator at)
{
    // Only one copy of the time is removed; other mails accepted in the same millisecond keep
    // theirs.
    if (const auto t = Times.find(at->second.AcceptedMs); t != Times.end())
        Times.erase(t);
    Waiting.erase(at);
}

void SpoolTally::Accepted(const std::string& name, std::int64_t acceptedMs)
{
    std::lock_guard<std::mutex> lock(Lock);
    // A name added again replaces its old entry, so the old time does not linger in Times.
    if (const auto at = Waiting.find(name); at != Waiting.end())
        erase(at);
    // Recording the current listing number lets Reconcile keep this entry if a listing already
    // under way does not see the file.
    Waiting.emplace(name, Entry{acceptedMs, Listings});
    Times.insert(acceptedMs);
}

void SpoolTally::Gone(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Lock);
    if (const auto at = Waiting.find(name); at != Waiting.end())
        erase(at);
}

void SpoolTally::SetAside(const std::string& name)
{
    std::lock_guard<std::mutex> lock(Lock);
    if (const auto at = Waiting.find(name); at != Waiting.end())
        erase(at);
    // Failed grows even for a name the tally did not hold; the next Reconcile sets it from the
    // failed directory.
    ++Failed;
}

std::uint64_t SpoolTally::ListingStarts()
{
    std::lock_guard<std::mutex> lock(Lock);
    // Incremented before it is returned, so the first listing's mark is 1 and entries added before
    // any listing have Mark 0.
    return ++Listings;
}

void SpoolTally::Reconcile(std::uint64_t mark, const std::vector<std::pair<std::string, std::int64_t>>& waiting,
                           std::uint32_t failed)
{
    // Built apart, then swapped in: the lock is not held while the new map grows.
    std::map<std::string, Entry> next;
    std::multiset<std::int64_t> times;
    // These times come from the names, so they are whole seconds times 1000.
    for (const auto& [name, acceptedMs] : waiting) {
        next.emplace(name, Entry{acceptedMs, 0});
        times.insert(acceptedMs);
    }
    std::lock_guard<std::mutex> lock(Lock);
    // Old entries that are neither on disk nor added during this listing are dropped, since their
    // files have gone.
    for (const auto& [name, entry] : Waiting) {
        const auto listed = next.find(name);
        if (listed != next.end()) {
            // Known here with a finer time than the name's seconds.
            times.erase(times.find(listed->second.AcceptedMs));
            listed->second.AcceptedMs = entry.AcceptedMs;
            times.insert(entry.AcceptedMs);
        } else if (entry.Mark >= mark) {
            // Accepted while the listing ran: not in it, but waiting all the same.
            next.emplace(name, entry);
            times.insert(entry.AcceptedMs);
        }
    }
    Waiting.swap(next);
    Times.swap(times);
    // The count of failed files on disk replaces the running count.
    Failed = failed;
}

SpoolTally::Figures SpoolTally::Read() const
{
    std::lock_guard<std::mutex> lock(Lock);
    Figures f;
    f.Waiting = static_cast<std::uint32_t>(Waiting.size());
    f.Failed = Failed;
    // The multiset is ordered, so the first element is the earliest acceptance time; with nothing
    // waiting, the result is 0.
    f.OldestAcceptedMs = Times.empty() ? 0 : *Times.begin();
    return f;
}

}  // namespace agentqx
