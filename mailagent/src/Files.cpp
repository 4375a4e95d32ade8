/*
 * Writes files so that a reader sees either the old content or the whole new one: bytes go to a
 * hidden temporary beside the target and then replace it, and IsTemporaryName lets a directory
 * listing skip such leftovers.
 */
#include "Files.h"

#include "Platform.h"

#include <sys/stat.h>

#include <cstdio>

namespace agentqx {

bool MakeDirectories(const std::string& dir)
{
    struct stat st {};
    // An existing path answers at once: true only if it is a directory, false for a file of that
    // name.
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const auto slash = LastSeparator(dir);
    // Parents are made first, from the top down; a slash at position 0 or a root directory ends
    // the recursion.
    if (slash != std::string::npos && slash > 0 && !IsRootDirectory(dir.substr(0, slash))
        && !MakeDirectories(dir.substr(0, slash)))
        return false;
    return MakeOneDirectory(dir);
}

std::string TemporaryName(const std::string& name)
{
    // For example, "mail1" is written first as ".mail1.tmp".
    return "." + name + ".tmp";
}

bool IsTemporaryName(const std::string& name)
{
    return !name.empty() && name.front() == '.';
}

bool WriteWholeFile(const std::string& dir, const std::string& name, const std::string& bytes)
{
    const std::string temporary = dir + "/" + TemporaryName(name);
    const std::string final = dir + "/" + name;
    if (!WriteDurably(temporary, bytes) || !ReplaceFile(temporary, final)) {
        std::remove(temporary.c_str());
        return false;
    }
    SyncDirectory(dir);
    return true;
}

}  // namespace agentqx
