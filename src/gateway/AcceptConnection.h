// One non-blocking accept on a listening socket, with the outcome sorted by what the
// server has to do about it.
#pragma once

#include <QtGlobal>

namespace orvex {

enum class AcceptOutcome {
    Accepted,          // *socket is the new connection's descriptor
    NoneWaiting,       // nothing left to accept now
    ConnectionFailed,  // this one connection went wrong (aborted by the peer); try the next
    OutOfDescriptors,  // the process or the system has no descriptor or buffer left
    Failed,            // the listening socket itself failed
};

AcceptOutcome AcceptConnection(qintptr listener, qintptr* socket);

// True when no more than `reserve` descriptors are left for the process (or none at all),
// so that a further connection would leave too few for its own files and devices.
// Descriptors are handed out lowest first: the lowest free one tells how many lie above
// it unused at most. Always false where the system has no such limit.
bool FewDescriptorsLeft(qintptr listener, int reserve);

// Closes a descriptor that AcceptConnection gave and nobody took over.
void CloseDescriptor(qintptr socket);

// Puts the listening socket into non-blocking mode, so that an accept never waits.
bool MakeNonBlocking(qintptr listener);

}  // namespace orvex
