// Appending one accounting line to the accounting file. The exchange hands out each line
// once: the next query goes out only after this returns, so a line reported as appended
// must be on the disk, and a failed append must leave nothing of itself in the file,
// or the line the exchange sends again would follow a fragment of itself.
#include "link/Data.h"

#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvex {

namespace {

const QString BusyText = QStringLiteral("soubor používá jiný program");

#ifndef Q_OS_WIN

template <typename Call>
int retryOnSignal(Call call)
{
    int r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// Opens the file for appending; *created tells whether this call made it. O_APPEND puts
// every write at the end as it is then, whatever moved it since (another writer, a log
// rotation's copytruncate), and it is the only way into a file marked append-only.
int openForAppend(const QByteArray& path, bool* created)
{
    constexpr int mode = O_WRONLY | O_APPEND | O_CLOEXEC;
    *created = false;
    int fd = ::open(path.constData(), mode);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ::open(path.constData(), mode | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    // Another program made it in between: append to theirs.
    return errno == EEXIST ? ::open(path.constData(), mode) : -1;
}

// A new file's name is part of its directory: without this a power cut can lose the file
// whose line was reported as appended. A failure here loses nothing yet and is not fatal.
void syncDirectoryOf(const QByteArray& path)
{
    const int slash = static_cast<int>(path.lastIndexOf('/'));
    const QByteArray dir = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        retryOnSignal([fd] { return ::fsync(fd); });
        ::close(fd);
    }
}

// Writes the record at the end of the locked file and syncs it; on any failure the file is
// cut back to `former` bytes. Gives the reason of a failure, or a null string.
QString appendAndSync(int fd, off_t former, const QByteArray& record)
{
    QString why;
    const char* p = record.constData();
    qsizetype left = record.size();
    while (left > 0) {
        const ssize_t w = ::write(fd, p, static_cast<size_t>(left));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            why = w < 0 ? qt_error_string(errno) : QStringLiteral("zápis nedokončen");
            break;
        }
        p += w;
        left -= w;
    }
    if (why.isNull() && retryOnSignal([fd] { return ::fdatasync(fd); }) != 0)
        why = qt_error_string(errno);
    if (why.isNull())
        return why;
    // What a failed append left goes, and that is made to last as well: after a power cut
    // the part written must not come back in front of the repeat.
    if (retryOnSignal([fd, former] { return ::ftruncate(fd, former); }) != 0)
        return why + QStringLiteral("; zbytek řádku nelze odstranit: ") + qt_error_string(errno);
    retryOnSignal([fd] { return ::fdatasync(fd); });
    return why;
}

#endif

}  // namespace

bool TData::AppendUctLine(const QString& fileName, const QByteArray& line, QString* error)
{
    QByteArray record = line;
    record.append("\r\n", 2);
    bool ok = false;
    QString why;
#ifdef Q_OS_WIN
    // No sharing, and a lock that fails at once when another program holds the file.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(fileName.utf16()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        OVERLAPPED whole = {};
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
            LARGE_INTEGER zero = {}, former = {};
            DWORD written = 0;
            if (!SetFilePointerEx(h, zero, &former, FILE_END)) {
                why = qt_error_string(static_cast<int>(GetLastError()));
            } else {
                ok = WriteFile(h, record.constData(), static_cast<DWORD>(record.size()), &written, nullptr)
                     && written == static_cast<DWORD>(record.size()) && FlushFileBuffers(h);
                if (!ok) {
                    why = qt_error_string(static_cast<int>(GetLastError()));
                    // Cut back what the failed append left.
                    if (SetFilePointerEx(h, former, nullptr, FILE_BEGIN) && SetEndOfFile(h))
                        FlushFileBuffers(h);
                }
            }
            UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
        } else {
            why = BusyText;
        }
        CloseHandle(h);
    } else {
        why = GetLastError() == ERROR_SHARING_VIOLATION ? BusyText : qt_error_string(static_cast<int>(GetLastError()));
    }
#else
    const QByteArray path = QFile::encodeName(fileName);
    bool created = false;
    const int fd = path.isEmpty() ? -1 : openForAppend(path, &created);
    if (fd >= 0) {
        off_t former = -1;
        bool locked = false;
        // Another program holding the file locked makes it busy: fail now, ask again later.
        if (!(locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0)) {
            why = errno == EWOULDBLOCK ? BusyText : qt_error_string(errno);
        } else if ((former = ::lseek(fd, 0, SEEK_END)) < 0) {
            why = qt_error_string(errno);
        } else {
            why = appendAndSync(fd, former, record);
            ok = why.isNull();
        }
        // A file this call made and could not write goes again (still locked, so no other
        // writer has put anything in it): a later append must not find an empty file whose
        // name was never synced. Either way the directory changed and is synced.
        struct stat st {};
        if (created && locked && !ok && ::fstat(fd, &st) == 0 && st.st_size == 0)
            ::unlink(path.constData());
        if (created)
            syncDirectoryOf(path);
        ::close(fd);  // also releases the lock
    } else {
        why = path.isEmpty() ? QStringLiteral("prázdné jméno souboru") : qt_error_string(errno);
    }
#endif
    UctReread = !ok;
    if (!ok && error)
        *error = why;
    return ok;
}

}  // namespace orvex
