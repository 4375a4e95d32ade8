/*
 * Implements the Platform.h functions on Windows. Paths take both '/' and '\\' and drive letters,
 * and files are written through Win32 handles and flushed. A rename is made durable by
 * MOVEFILE_WRITE_THROUGH, FILETIME is turned into Unix seconds, and the UTC offset is found with
 * _mkgmtime. Recoding goes one character at a time through UTF-16 between the two code pages it
 * knows.
 */
#include "Platform.h"

#include <dirent.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cstring>

namespace agentqx {

namespace {

// Only these two names are known; 0 for any other makes Recode return false.
UINT CodePage(const char* name)
{
    if (std::strcmp(name, "UTF-8") == 0)
        return CP_UTF8;
    if (std::strcmp(name, "CP1250") == 0)
        return 1250;
    return 0;
}

}  // namespace

std::size_t LastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

bool IsAbsolutePath(const std::string& path)
{
    const auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (!path.empty() && separator(path.front()))
        return true;
    // "C:\\mail" is absolute, while "C:mail" is not, because the third character must be a
    // separator.
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && separator(path[2]);
}

bool IsRootDirectory(const std::string& dir)
{
    const bool drive = dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':';
    // True for "C:", "C:\\", "C:/", "/" and "\\"; "C:\\x" is not a root because its size is 4.
    return (drive && (dir.size() == 2 || (dir.size() == 3 && (dir[2] == '/' || dir[2] == '\\')))) || dir == "/"
           || dir == "\\";
}

bool MakeOneDirectory(const std::string& dir)
{
    return CreateDirectoryA(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CanWriteInto(const std::string& dir)
{
    const DWORD attributes = GetFileAttributesA(dir.c_str());
    // Writability is judged only from the attributes: the path must be a directory and must not be
    // marked read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
           && !(attributes & FILE_ATTRIBUTE_READONLY);
}

bool WriteDurably(const std::string& path, const std::string& bytes)
{
    // Share mode 0 keeps other handles from opening the file while it is written, and
    // CREATE_ALWAYS empties an existing file.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        DWORD written = 0;
        // Each chunk is capped at 1 GiB so that its length fits the DWORD WriteFile takes.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        // A write of 0 bytes ends the loop as a failure instead of repeating forever.
        ok = WriteFile(h, bytes.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h);
    // CloseHandle runs whatever happened before, so the handle is always released.
    return CloseHandle(h) && ok;
}

bool ReplaceFile(const std::string& from, const std::string& to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// MOVEFILE_WRITE_THROUGH has made the rename last already.
void SyncDirectory(const std::string&) {}

timespec ModifiedTime(const struct stat& st) { return timespec{st.st_mtime, 0}; }

bool IsRegularEntry(const std::string& dir, const dirent& entry)
{
    struct stat st {};
    // The directory entry is not trusted for the file type; each name is checked with stat.
    return ::stat((dir + "/" + entry.d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

timespec WallClockNow()
{
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns steps since 1601-01-01
    const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime)
                                     - 116444736000000000ULL;
    // The seconds are the whole 10,000,000-tick units, and the remaining ticks times 100 give
    // nanoseconds.
    return timespec{static_cast<time_t>(ticks / 10000000ULL), static_cast<long>(ticks % 10000000ULL) * 100};
}

std::tm LocalTime(std::time_t when, long& offsetSeconds)
{
    std::tm local{};
    localtime_s(&local, &when);
    // The local fields read as UTC differ from the instant by the offset.
    std::tm copy = local;
    // For example, local 10:00 at 08:00 UTC: _mkgmtime reads 10:00 as UTC, which gives when +
    // 7200, so the offset is 7200 seconds.
    offsetSeconds = static_cast<long>(_mkgmtime(&copy) - when);
    return local;
}

std::string HostName()
{
    char host[256] = "localhost";
    DWORD size = sizeof host;
    // size goes in as the buffer's capacity; on failure the result is "localhost" whatever the
    // buffer holds.
    if (!GetComputerNameExA(ComputerNameDnsHostname, host, &size))
        return "localhost";
    return host;
}

void CutSocket(curl_socket_t socket) { ::shutdown(socket, SD_BOTH); }

int CloseSocket(curl_socket_t socket) { return ::closesocket(socket); }

// Character by character through UTF-16, so that each one the target lacks becomes '?'.
bool Recode(const char* to, const char* from, std::string_view text, CharacterLength length, std::string& out)
{
    const UINT target = CodePage(to), source = CodePage(from);
    if (!target || !source)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        // Each step takes at least one byte, so the loop always advances, and never more than what
        // is left.
        const std::size_t n = std::min(std::max<std::size_t>(length(p, left), 1), left);
        wchar_t wide[4];
        char bytes[8];
        // With MB_ERR_INVALID_CHARS a malformed character converts to nothing (wn is 0) and so
        // becomes '?'.
        int wn = MultiByteToWideChar(source, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(p),
                                     static_cast<int>(n), wide, 4);
        BOOL lacking = FALSE;
        // For CP_UTF8 the flags must be 0 and the used-default pointer null. For other code pages,
        // WC_NO_BEST_FIT_CHARS makes a character without an exact match set lacking instead of
        // being silently replaced by a look-alike.
        int bn = wn > 0 ? WideCharToMultiByte(target, target == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, wn, bytes,
                                              sizeof bytes, nullptr, target == CP_UTF8 ? nullptr : &lacking)
                        : 0;
        if (bn > 0 && !lacking)
            out.append(bytes, static_cast<std::size_t>(bn));
        else
            out.push_back('?');
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace agentqx
