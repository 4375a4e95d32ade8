// A connected client as the operator's console lists it.
#pragma once

#include <QString>
#include <cstdint>

namespace orvex {

struct TClientRecord {
    QString Tag;                // "<address>:<number>", as the log shows the client
    double ConnectedAt = 0;     // date-time in days (base/Clock)
    uint64_t RequestsRead = 0;  // requests read from it since it connected
};

}  // namespace orvex
