// What the library asks of the operating system, in one place: one implementation for
// POSIX systems (PlatformPosix.cpp), one for Windows (PlatformWindows.cpp).
#pragma once

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

struct dirent;

namespace agentqx {

// Where the last directory separator of path is ('/', on Windows '\\' too); npos when none.
std::size_t LastSeparator(const std::string& path);
// Whether path names its place without a base ("/var/mail"; on Windows "C:\\mail" or "\\\\host\\share").
bool IsAbsolutePath(const std::string& path);
// Whether dir is the top of its file system ("/"; on Windows a drive, "C:" or "C:\\").
bool IsRootDirectory(const std::string& dir);

// Creates one directory; true when it was made or was there already.
bool MakeOneDirectory(const std::string& dir);
// Whether files can be made and removed in the directory.
bool CanWriteInto(const std::string& dir);
// Creates or empties the file, writes bytes and flushes them to the disk.
bool WriteDurably(const std::string& path, const std::string& bytes);
// Renames, replacing a file of the target's name.
bool ReplaceFile(const std::string& from, const std::string& to);
// Makes a rename in the directory last; a system whose renames last by themselves does nothing.
void SyncDirectory(const std::string& dir);

// When the file was last modified, to the precision the system keeps.
timespec ModifiedTime(const struct stat& st);
// Whether the directory entry is a regular file.
bool IsRegularEntry(const std::string& dir, const dirent& entry);
// The wall clock.
timespec WallClockNow();
// The local time at when, and how far local time is ahead of UTC then, in seconds.
std::tm LocalTime(std::time_t when, long& offsetSeconds);

std::string HostName();

// Ends both directions of a connection at once, so that a thread waiting on it wakes.
void CutSocket(curl_socket_t socket);
int CloseSocket(curl_socket_t socket);

// One character of the source at p (at most n bytes): how many bytes it takes.
using CharacterLength = std::size_t (*)(const unsigned char* p, std::size_t n);
// Converts text between the named encodings ("UTF-8", "CP1250"); a character the target
// lacks, or a malformed one, becomes '?'. False when the converter is not there.
bool Recode(const char* to, const char* from, std::string_view text, CharacterLength length, std::string& out);

}  // namespace agentqx
