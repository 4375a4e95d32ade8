// [Set] ReadOnlyClients: peers that may only read. A program that shows line status or
// fetches accounting lines needs no more; from such a peer a write, an erase or a restart
// is refused before it can reach the exchange. Pure code: no sockets.
#pragma once

#include "gateway/ClientAddressFilter.h"

#include <cstdint>

namespace orvex {

// The commands that change nothing in the exchange: 0 read, 2 information, 4 and 5
// accounting (answered by the agent), 9 read the time, 13 compatibility, 14 switch and
// group status. Every other code, known or not, may change something.
bool IsReadingCommand(uint8_t command);

// Whether a peer may only read, by the parsed [Set] ReadOnlyClients: an empty list makes
// no one read-only; a list with any malformed entry makes everyone read-only (the operator
// meant to restrict a host the agent cannot tell, and a write refused is the safer mistake).
// Entries match addresses as written: an IPv4 entry also covers the same address as an
// IPv4-mapped IPv6 peer, but "127.0.0.1" does not cover "::1".
bool IsReadOnlyPeer(const TAllowList& readOnly, const QHostAddress& peer);

// The "!Err" line for a malformed entry, saying what it makes of every client.
QString MalformedReadOnlyEntryText(const QString& entry);

// The address part of a client's tag ("<address>:<number>"): refusals are logged once a
// minute per address, so that reconnecting does not buy a line each time.
QString TagAddress(const QString& tag);

}  // namespace orvex
