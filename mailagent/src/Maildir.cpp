/*
 * Reads a Maildir's new/ and cur/ directories through stat and readdir. ReadSignature stamps both
 * directories by presence, inode and modification time together with the wall-clock time of
 * reading; SameAs compares two such signatures and Settled rejects changes too recent to trust.
 * ListMessages gathers the regular files of both directories, one per unique name, and MessageType
 * reads one file's header lines for its type letter.
 */
#include "Maildir.h"

#include "MessageType.h"
#include "Platform.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace agentqx {

namespace {

DirStamp Stamp(const std::string& dir)
{
    DirStamp stamp;
    struct stat st {};
    // A missing path or a non-directory leaves Present false with zero inode and time, so two
    // absent stamps compare equal.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        stamp.Present = true;
        stamp.Inode = static_cast<std::uint64_t>(st.st_ino);
        stamp.Modified = ModifiedTime(st);
    }
    return stamp;
}

bool SameStamp(const DirStamp& a, const DirStamp& b)
{
    return a.Present == b.Present && a.Inode == b.Inode && a.Modified.tv_sec == b.Modified.tv_sec
           && a.Modified.tv_nsec == b.Modified.tv_nsec;
}

bool RecentBefore(const DirStamp& stamp, const timespec& now)
{
    if (!stamp.Present)
        return false;
    const long long nowNs = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const long long thenNs = static_cast<long long>(stamp.Modified.tv_sec) * 1000000000LL + stamp.Modified.tv_nsec;
    // Modified at 10.2 s and read at 10.9 s gives 0.7e9 ns, under a second, so recent; a
    // modification time after the reading also counts as recent.
    return nowNs - thenNs < 1000000000LL;
}

bool Waiting(const std::string& name)
{
    const auto info = name.find(":2,");
    // A name without ":2," carries no flags and counts as waiting.
    if (info == std::string::npos)
        return true;
    const std::string flags = name.substr(info + 3);
    return flags.find('S') == std::string::npos && flags.find('T') == std::string::npos;
}

bool ListDir(const std::string& dir, std::vector<MaildirFile>& out)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A name without ":2," is kept whole, since substr up to npos takes everything.
        out.push_back({name.substr(0, name.find(":2,")), path, Waiting(name)});
    }
    ::closedir(d);
    return true;
}

}  // namespace

bool MaildirSignature::SameAs(const MaildirSignature& other) const
{
    return Readable == other.Readable && SameStamp(New, other.New) && SameStamp(Cur, other.Cur);
}

bool MaildirSignature::Settled() const
{
    return !RecentBefore(New, TakenAt) && !RecentBefore(Cur, TakenAt);
}

MaildirSignature ReadSignature(const std::string& maildir)
{
    MaildirSignature sig;
    sig.TakenAt = WallClockNow();
    sig.New = Stamp(maildir + "/new");
    sig.Cur = Stamp(maildir + "/cur");
    sig.Readable = sig.New.Present && sig.Cur.Present;
    return sig;
}

bool ListMessages(const std::string& maildir, std::vector<MaildirFile>& out)
{
    out.clear();
    // cur/ first: a message being moved from new/ to cur/ may show up in both, and the
    // copy in cur/ carries the flags.
    if (!ListDir(maildir + "/cur", out) || !ListDir(maildir + "/new", out))
        return false;
    // The stable sort keeps cur/ entries ahead of new/ entries of the same name, and std::unique
    // keeps the first of each run, so the cur/ copy wins.
    std::stable_sort(out.begin(), out.end(),
                     [](const MaildirFile& a, const MaildirFile& b) { return a.UniqueName < b.UniqueName; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const MaildirFile& a, const MaildirFile& b) { return a.UniqueName == b.UniqueName; }),
              out.end());
    return true;
}

char MessageType(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 'T';
    char type = 'T';
    char line[1024];
    // Only the header part matters; give up after a reasonable number of lines.
    for (int n = 0; n < 500 && std::fgets(line, sizeof line, f); ++n) {
        std::size_t len = std::strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        // An empty line ends the header, and a true result from TypeFromHeaderLine means the type
        // was found.
        if (len == 0 || TypeFromHeaderLine(std::string_view(line, len), type))
            break;
    }
    std::fclose(f);
    return type;
}

}  // namespace agentqx
