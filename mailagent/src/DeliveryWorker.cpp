/*
 * Runs the spool delivery loop on a NetworkThread. Run clears the shared server wait whenever Wake
 * has flagged a new mail, asks Next for a due spool name, and either sleeps in WaitUntil or hands
 * the name to Attempt. Attempt sorts each SMTP outcome either into the Server Backoff, which holds
 * back all mails, or into a per-mail Backoff in Deferred. Only MailAdded and Stopping are used
 * across threads under Mutex, while the queue state belongs to this thread. Done has to follow
 * each removal or set-aside so that Queue stops offering the name.
 */
#include "DeliveryWorker.h"

#include "Diagnostics.h"
#include "Smtp.h"

#include <algorithm>
#include <exception>

namespace agentqx {

namespace {

std::chrono::steady_clock::duration Seconds(double s)
{
    // Fractional seconds are kept: 0.5 becomes 500 ms in the clock's ticks.
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

double InSeconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

void DeliveryWorker::Backoff::Failed(Clock::time_point now, const SpoolConfig& retry)
{
    // The first failure waits RetrySeconds, and each later one doubles up to RetryMaxSeconds. With
    // 1 and 60 the waits are 1, 2, 4, 8, 16, 32, 60, 60 and so on.
    Delay = Delay == Clock::duration::zero() ? Seconds(retry.RetrySeconds)
                                             : std::min(Delay * 2, Seconds(retry.RetryMaxSeconds));
    Due = now + Delay;
}

DeliveryWorker::DeliveryWorker(const Spool& spool, SmtpConfig smtp, SpoolConfig retry)
    : NetworkThread("the delivery thread"), Mails(spool), Smtp(std::move(smtp)), Retry(std::move(retry))
{
}

DeliveryWorker::~DeliveryWorker() { Stop(); }

bool DeliveryWorker::Wake()
{
    {
        std::lock_guard<std::mutex> lock(Mutex);
        // The flag is set under the lock before the notification, so a thread about to wait sees
        // it in its predicate.
        MailAdded = true;
    }
    Woken.notify_all();
    return Start();
}

void DeliveryWorker::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (Stopping)
                return;
            // A new mail is tried at once, whatever the server did before.
            if (MailAdded) {
                // A default time point is never later than now, so the server wait ends. Delay is
                // kept, so the next failure doubles from the previous wait.
                Server.Due = Clock::time_point();
                Relist = true;
            }
            MailAdded = false;
        }
        // Nothing may escape the thread (it would end the agent): a failure is reported
        // and the spool is looked at again later.
        try {
            Clock::time_point wakeAt;
            const std::string name = Next(Clock::now(), wakeAt);
            if (name.empty())
                WaitUntil(wakeAt);
            else
                Attempt(name);
        } catch (const std::exception& e) {
            Report("delivery failed: %s", e.what());
            // A thrown step counts as a server failure, so the loop backs off instead of spinning
            // on the same error.
            Server.Failed(Clock::now(), Retry);
        } catch (...) {
            Report("delivery failed");
            Server.Failed(Clock::now(), Retry);
        }
    }
}

// The directory is listed again only when a mail was added or nothing listed is due, so
// a long queue after an outage costs one listing, not one per mail.
std::string DeliveryWorker::Next(Clock::time_point now, Clock::time_point& wakeAt)
{
    if (Relist) {
        const std::vector<std::string> waiting = Mails.Waiting();
        Queue.assign(waiting.begin(), waiting.end());
        // Forget what is known of mails that are gone.
        const auto gone = [&](const std::string& name) {
            // binary_search gives the right answer only if Waiting lists the names in ascending
            // order.
            return !std::binary_search(waiting.begin(), waiting.end(), name);
        };
        std::erase_if(Deferred, [&](const auto& entry) { return gone(entry.first); });
        std::erase_if(Undeletable, gone);
        Relist = false;
    }
    wakeAt = Clock::time_point::max();
    // While the server is unavailable, no mail is tried, not even one whose own wait is over.
    if (now < Server.Due) {
        wakeAt = Server.Due;
        return {};
    }
    // Oldest first. The first mail with no wait of its own, or whose wait is over, is taken;
    // otherwise wakeAt becomes the earliest own wait.
    for (const std::string& name : Queue) {
        if (Undeletable.count(name))
            continue;
        const auto deferred = Deferred.find(name);
        if (deferred == Deferred.end() || deferred->second.Due <= now)
            return name;
        wakeAt = std::min(wakeAt, deferred->second.Due);
    }
    // When nothing was due, the next call lists again. An empty queue leaves wakeAt at max(), so
    // the thread sleeps until woken.
    Relist = true;
    return {};
}

void DeliveryWorker::Done(const std::string& name)
{
    Deferred.erase(name);
    const auto at = std::find(Queue.begin(), Queue.end(), name);
    if (at != Queue.end())
        Queue.erase(at);
}

void DeliveryWorker::WaitUntil(Clock::time_point wakeAt)
{
    std::unique_lock<std::mutex> lock(Mutex);
    // The predicate is tested under the lock, so a Wake that came after Next is not lost.
    const auto woken = [this] { return Stopping || MailAdded; };
    if (wakeAt == Clock::time_point::max())
        Woken.wait(lock, woken);
    else
        Woken.wait_until(lock, wakeAt, woken);
}

void DeliveryWorker::Attempt(const std::string& name)
{
    OutgoingMail mail;
    switch (Mails.Load(name, mail)) {
    case Spool::LoadResult::Gone:
        Done(name);
        return;
    case Spool::LoadResult::Damaged:
        Report("spool file %s is not a mail; moved to %s", name.c_str(), Mails.FailedDir().c_str());
        // A file that cannot be moved is not loaded again until a listing no longer shows it.
        if (!Mails.SetAside(name))
            Undeletable.insert(name);
        Done(name);
        return;
    case Spool::LoadResult::Loaded:
        break;
    }

    // Stopping is passed so that Stop can end the transfer; the mail stays spooled.
    const SmtpResult result = SendThroughSmtp(Smtp, mail, Multi, Stopping);
    const Clock::time_point now = Clock::now();
    switch (result.Outcome) {
    case SmtpOutcome::Stopped:
        return;
    case SmtpOutcome::Accepted:
        // The server did answer, so its shared wait is cleared.
        Server.Succeeded();
        Trace("mail %s to %s accepted", name.c_str(), mail.Recipient.c_str());
        if (!Mails.Remove(name)) {
            Report("mail %s was delivered but its spool file cannot be removed", name.c_str());
            // The mail is kept out of later choices so it is not sent a second time.
            Undeletable.insert(name);
        }
        Done(name);
        return;
    case SmtpOutcome::Refused: {
        Server.Succeeded();
        Backoff& wait = Deferred[name];
        // A default time point means no run of refusals is open, so this 5xx starts one.
        if (wait.RefusedSince == Clock::time_point()) {
            wait.RefusedSince = now;
            Report("mail %s to %s refused (%s); tried again for up to %.0f s", name.c_str(),
                   mail.Recipient.c_str(), result.ReplyText.c_str(), Retry.GiveUpSeconds);
        }
        // Reported only once it is true: a failed move leaves the mail to be tried again.
        if (now - wait.RefusedSince >= Seconds(Retry.GiveUpSeconds) && Mails.SetAside(name)) {
            Report("mail %s to %s still refused (%s); moved to %s", name.c_str(), mail.Recipient.c_str(),
                   result.ReplyText.c_str(), Mails.FailedDir().c_str());
            Done(name);
            return;
        }
        // With a give_up of 3 days and a retry_max of 60 s, a refused mail is tried about once a
        // minute until it is set aside.
        wait.Failed(now, Retry);
        return;
    }
    case SmtpOutcome::Deferred: {
        Server.Succeeded();
        Backoff& wait = Deferred[name];
        // A 4xx ends the run of refusals, so give_up counts again from the next 5xx.
        wait.RefusedSince = Clock::time_point();
        wait.Failed(now, Retry);
        Trace("mail %s to %s deferred (%s); again in %.1f s", name.c_str(), mail.Recipient.c_str(),
              result.ReplyText.c_str(), InSeconds(wait.Delay));
        return;
    }
    case SmtpOutcome::ServerTrouble:
        // The mail gets no wait of its own: it stays first in the queue for when the server's wait
        // ends.
        Server.Failed(now, Retry);
        Trace("mail %s: %s (%d%s%s); again in %.1f s", name.c_str(), OutcomeName(result.Outcome),
              static_cast<int>(result.Code), result.ReplyText.empty() ? "" : ", ", result.ReplyText.c_str(),
              InSeconds(Server.Delay));
        return;
    }
}

}  // namespace agentqx
