/*
 * Implements the Platform.h functions on POSIX. Files are written with write and fdatasync, and a
 * rename is made durable by fsyncing its directory. Time comes from clock_gettime and localtime_r,
 * and text is recoded through iconv, with each bad character replaced by '?'.
 */
#include "Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace agentqx {

namespace {

bool WriteAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is tried again with the same range.
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also counts as failure, so the loop cannot spin without making
        // progress.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::size_t LastSeparator(const std::string& path) { return path.find_last_of('/'); }

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

bool IsRootDirectory(const std::string& dir) { return dir == "/"; }

bool MakeOneDirectory(const std::string& dir) { return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST; }

bool CanWriteInto(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

bool WriteDurably(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // close runs even when the write or the sync failed, so the descriptor is always released; the
    // result needs both to succeed.
    const bool written = WriteAll(fd, bytes) && ::fdatasync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

bool ReplaceFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void SyncDirectory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

timespec ModifiedTime(const struct stat& st) { return st.st_mtim; }

bool IsRegularEntry(const std::string& dir, const dirent& entry)
{
    // Some file systems report DT_UNKNOWN, so only then is the entry checked with stat, which
    // follows symbolic links.
    if (entry.d_type != DT_UNKNOWN)
        return entry.d_type == DT_REG;
    struct stat st {};
    return ::stat((dir + "/" + entry.d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

timespec WallClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

std::tm LocalTime(std::time_t when, long& offsetSeconds)
{
    std::tm local{};
    localtime_r(&when, &local);
    offsetSeconds = local.tm_gmtoff;
    return local;
}

std::string HostName()
{
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    // A name that fills the buffer need not be terminated, so the last byte is forced to NUL.
    host[sizeof host - 1] = '\0';
    return host;
}

void CutSocket(curl_socket_t socket) { ::shutdown(socket, SHUT_RDWR); }

int CloseSocket(curl_socket_t socket) { return ::close(socket); }

bool Recode(const char* to, const char* from, std::string_view text, CharacterLength length, std::string& out)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Copied because iconv takes a non-const char** source.
    std::string in(text);
    // Room for three output bytes per input byte, plus a little more.
    std::vector<char> buffer(in.size() * 3 + 4);
    char* src = in.data();
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = buffer.data();
        std::size_t dstLeft = buffer.size();
        const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        // What iconv converted before it stopped is kept even when it stopped at a bad character.
        out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
        if (rc == static_cast<std::size_t>(-1)) {
            if (errno != EILSEQ && errno != EINVAL)
                break;
            // length says how many bytes the bad or incomplete character spans. The min stops it
            // from reaching past the input, and the whole span becomes one '?'.
            const std::size_t n = std::min(length(reinterpret_cast<const unsigned char*>(src), srcLeft), srcLeft);
            out.push_back('?');
            src += n;
            srcLeft -= n;
        }
    }
    iconv_close(cd);
    return true;
}

}  // namespace agentqx
