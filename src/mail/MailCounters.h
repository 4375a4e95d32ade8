// What the mail gateway has done since it started, for monitoring: plain integers that
// only grow.
#pragma once

#include <cstdint>

namespace orvex {

struct MailCounters {
    uint64_t MailboxReads = 0;        // mailbox changes read from the library
    uint64_t MailboxReadErrors = 0;   // reads the library failed
    uint64_t StatusMails = 0;         // link lost/restored mails the library accepted
    uint64_t StatusMailsRefused = 0;  // ... it refused
};

}  // namespace orvex
