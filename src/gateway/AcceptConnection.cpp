/*
 * Turns one accept on a listening socket into an AcceptOutcome, with Windows sockets and POSIX
 * descriptors each getting their own set of functions, chosen at compile time. Once the listener
 * is non-blocking, an empty queue comes back as NoneWaiting instead of a wait. FewDescriptorsLeft
 * guards an accept before it happens, and CloseDescriptor releases an accepted descriptor that no
 * socket object took over.
 */
#include "gateway/AcceptConnection.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvex {

#ifdef Q_OS_WIN

AcceptOutcome AcceptConnection(qintptr listener, qintptr* socket)
{
    // No peer address is asked for here.
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        *socket = static_cast<qintptr>(s);
        return AcceptOutcome::Accepted;
    }
    // The error code is read at once, before any other socket call can replace it.
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK: return AcceptOutcome::NoneWaiting;
    case WSAECONNRESET:
    case WSAEINTR: return AcceptOutcome::ConnectionFailed;
    case WSAEMFILE:
    case WSAENOBUFS: return AcceptOutcome::OutOfDescriptors;
    default: return AcceptOutcome::Failed;
    }
}

// No descriptor limit is read on Windows, so this never reports a shortage; a real one still shows
// as WSAEMFILE or WSAENOBUFS.
bool FewDescriptorsLeft(qintptr, int) { return false; }

void CloseDescriptor(qintptr socket) { ::closesocket(static_cast<SOCKET>(socket)); }

bool MakeNonBlocking(qintptr listener)
{
    u_long on = 1;
    return ::ioctlsocket(static_cast<SOCKET>(listener), FIONBIO, &on) == 0;
}

#else

AcceptOutcome AcceptConnection(qintptr listener, qintptr* socket)
{
#ifdef Q_OS_LINUX
    // accept4 sets non-blocking and close-on-exec in the same call as the accept, so the
    // descriptor is never open without them.
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    // Without accept4, close-on-exec is set in a second call after the accept.
    const int fd = ::accept(static_cast<int>(listener), nullptr, nullptr);
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (fd >= 0) {
        *socket = fd;
        return AcceptOutcome::Accepted;
    }
    // errno is read before any other call can change it.
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptOutcome::NoneWaiting;
    // Errors of the one pending connection; the next one may be fine (see accept(2)).
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EPERM:
#ifdef ENONET
    case ENONET:
#endif
        return AcceptOutcome::ConnectionFailed;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptOutcome::OutOfDescriptors;
    default:
        return AcceptOutcome::Failed;
    }
}

bool FewDescriptorsLeft(qintptr listener, int reserve)
{
    rlimit limit{};
    // A limit that cannot be read, or no limit, reports no shortage.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // Duplicating onto the lowest number at or above 0 yields the lowest free descriptor, closed
    // again at once; failing to get one means none is free.
    const int lowest = ::fcntl(static_cast<int>(listener), F_DUPFD_CLOEXEC, 0);
    if (lowest < 0)
        return true;
    ::close(lowest);
    // Example: limit 1024, reserve 16, lowest free 1010: 1010 + 16 = 1026 >= 1024, so true.
    return static_cast<rlim_t>(lowest) + static_cast<rlim_t>(reserve) >= limit.rlim_cur;
}

void CloseDescriptor(qintptr socket) { ::close(static_cast<int>(socket)); }

bool MakeNonBlocking(qintptr listener)
{
    const int fd = static_cast<int>(listener);
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

#endif

}  // namespace orvex
