// The library's delivery thread: sends the spooled mails through the SMTP server in the
// order they were accepted, and removes each one only after the server took it.
//
// - No connection, no answer in time, or the session refused (greeting, EHLO, AUTH,
//   STARTTLS, 421): the server is unavailable; the oldest mail is tried again after a
//   wait that starts at [spool] retry and doubles up to retry_max. A newly accepted mail
//   ends the wait.
// - A 4xx or 5xx reply within a mail's own transaction (MAIL FROM, RCPT TO, DATA, the end
//   of the data): that mail waits with a back-off of its own while the mails after it go
//   on. One the server has refused (5xx) for [spool] give_up is moved into failed/ and
//   reported on standard error, as is a spool file that cannot be read as a mail.
//
// Nothing of the thread reaches the caller: Start, Stop and Wake return at once (Stop
// after the thread has ended, which a transfer in progress does not delay).
#pragma once

#include "Config.h"
#include "NetworkThread.h"
#include "Spool.h"

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace agentqx {

// Stop ends a transfer in progress; its mail stays spooled.
class DeliveryWorker : public NetworkThread {
public:
    DeliveryWorker(const Spool& spool, SmtpConfig smtp, SpoolConfig retry);
    ~DeliveryWorker() override;

    // A mail was added to the spool; starts the thread when it was stopped.
    bool Wake();

private:
    using Clock = std::chrono::steady_clock;

    // A wait that doubles after each failure, from the first wait up to the longest.
    struct Backoff {
        Clock::duration Delay{};
        Clock::time_point Due{};
        Clock::time_point RefusedSince{};  // the first 5xx of a run of refusals
        void Failed(Clock::time_point now, const SpoolConfig& retry);
        void Succeeded() { *this = Backoff(); }
    };

    void Run() override;
    // The next mail to try, or empty with the time to look again (max() for never).
    std::string Next(Clock::time_point now, Clock::time_point& wakeAt);
    void Attempt(const std::string& name);
    // The mail is gone from the spool (delivered or set aside).
    void Done(const std::string& name);
    void WaitUntil(Clock::time_point wakeAt);

    const Spool& Mails;
    const SmtpConfig Smtp;
    const SpoolConfig Retry;
    bool MailAdded = false;  // under Mutex; Woken is notified

    // Used by the thread alone.
    std::deque<std::string> Queue;  // the spool as last listed, oldest first, less what was done
    bool Relist = true;             // list the directory before the next choice
    Backoff Server;
    std::map<std::string, Backoff> Deferred;
    std::set<std::string> Undeletable;  // taken by the server, but the file would not go
};

}  // namespace agentqx
