// What the TCP gateway has done since it opened, for monitoring: plain integers that only
// grow. The connected clients are counted by the gateway's list itself.
#pragma once

#include <cstdint>

namespace orvex {

struct GatewayCounters {
    uint64_t ClientsAccepted = 0;   // connections served as clients
    uint64_t ClientsRefused = 0;    // connections from peers outside [Set] AllowedClients
    uint64_t Requests = 0;          // client requests read
    uint64_t RequestsRefused = 0;   // requests of read-only peers that would change something
    // How client requests were answered.
    uint64_t ByExchange = 0;        // the exchange's answer went back to the client
    uint64_t ByCache = 0;
    uint64_t BySnapshot = 0;        // line status or switch and group status
    uint64_t ByAccounting = 0;      // commands 4 and 5
    uint64_t ByShared = 0;          // joined another client's identical read and got its answer
};

}  // namespace orvex
