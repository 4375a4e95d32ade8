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

// The library's spool as it reports it: mails waiting for the SMTP server, mails set aside.
struct MailSpoolFigures {
    uint32_t Waiting = 0;
    uint32_t Failed = 0;
    double OldestSeconds = 0;  // age of the oldest waiting mail; 0 when none waits
};

}  // namespace orvex
