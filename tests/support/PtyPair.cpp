/*
 * Implements the pseudo-terminal pair. The constructor opens both ends in raw mode with
 * close-on-exec and makes the master non-blocking. The three I/O methods poll the master in 5 ms
 * slices and run the Qt event loop between slices, so Qt objects in this process that use the
 * slave end keep working while the test waits. Write loops until every byte is in, Read stops at a
 * byte count, and ReadAvailable stops after a span of silence. The destructor and CloseMaster
 * close only descriptors that are still open.
 */
#include "PtyPair.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace orvex::test {

namespace {
// Events are run only when a QCoreApplication exists, and for at most 5 ms, so the polling loops
// keep their pace.
void pumpEvents()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// True only when poll reports one of the requested events within ms; a timeout, an error or only
// POLLHUP/POLLERR gives false.
bool waitFor(int fd, short events, int ms)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & events);
}
}  // namespace

PtyPair::PtyPair()
{
    char name[256] = {};
    // On failure both descriptors become -1, so IsOpen reports false and the destructor closes
    // nothing.
    if (::openpty(&MasterFd, &SlaveFd, name, nullptr, nullptr) != 0) {
        MasterFd = SlaveFd = -1;
        return;
    }
    Path = QString::fromLocal8Bit(name);
    // Both ends get raw mode and FD_CLOEXEC, so a child process started by the test does not
    // inherit them; when tcgetattr fails, that end keeps its current mode.
    for (int fd : {MasterFd, SlaveFd}) {
        termios t{};
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(MasterFd, F_SETFL, ::fcntl(MasterFd, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair()
{
    if (MasterFd >= 0)
        ::close(MasterFd);
    if (SlaveFd >= 0)
        ::close(SlaveFd);
}

void PtyPair::CloseMaster()
{
    if (MasterFd >= 0)
        ::close(MasterFd);
    MasterFd = -1;
}

QString PtyPair::PortString(const QString& settings) const { return Path + QLatin1Char(':') + settings; }

bool PtyPair::Write(const QByteArray& bytes, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(MasterFd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (w > 0) {
            done += w;
            continue;
        }
        // EAGAIN or EWOULDBLOCK means the non-blocking master is full, and EINTR an interrupted
        // call. These, like a zero return, fall through to wait and retry; any other error ends
        // the write.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        // The timeout is checked only after a write that made no progress, so a long write that
        // keeps progressing is never cut off.
        if (clock.elapsed() > timeoutMs)
            return false;
        // The pty is full: let the reader at the other end drain it.
        pumpEvents();
        waitFor(MasterFd, POLLOUT, 5);
    }
    return true;
}

QByteArray PtyPair::Read(int want, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    char buf[4096];
    while (got.size() < want && clock.elapsed() <= timeoutMs) {
        pumpEvents();
        if (!waitFor(MasterFd, POLLIN, 5))
            continue;
        // Asks read only for what is still wanted, so the result never exceeds want. For example,
        // want 10 with 6 already got asks for 4. A zero or failed read just loops until the
        // timeout.
        const ssize_t r = ::read(MasterFd, buf, std::min(sizeof buf, static_cast<size_t>(want - got.size())));
        if (r > 0)
            got.append(buf, r);
    }
    return got;
}

QByteArray PtyPair::ReadAvailable(int quietMs, int timeoutMs)
{
    QByteArray got;
    QElapsedTimer clock, quiet;
    clock.start();
    quiet.start();
    char buf[4096];
    // The quiet clock restarts on every chunk read. With quietMs 50, the loop ends 50 ms after the
    // last byte, or after timeoutMs in all even while data keeps coming. When nothing arrives it
    // returns empty after quietMs.
    while (quiet.elapsed() < quietMs && clock.elapsed() <= timeoutMs) {
        pumpEvents();
        if (!waitFor(MasterFd, POLLIN, 5))
            continue;
        const ssize_t r = ::read(MasterFd, buf, sizeof buf);
        if (r > 0) {
            got.append(buf, r);
            quiet.restart();
        }
    }
    return got;
}

}  // namespace orvex::test
