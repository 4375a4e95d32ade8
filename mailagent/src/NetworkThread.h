// A thread of the library that talks to a server through libcurl's multi interface: the
// delivery thread and each IMAP mailbox's watcher. Stop wakes it both from a wait on
// Woken and from a transfer waiting in curl_multi_poll, and joins it, so a server that
// hangs never delays the caller.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace agentqx {

class NetworkThread {
public:
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Starts the thread unless it runs; false when it cannot be started.
    bool Start();
    // Ends the thread at once, a transfer in progress included.
    void Stop();

protected:
    // `what` names the thread in the report of a failed start.
    explicit NetworkThread(std::string what);
    // A derived class stops the thread in its own destructor, while Run's members live.
    virtual ~NetworkThread();
    virtual void Run() = 0;

    CURLM* const Multi;
    std::atomic<bool> Stopping{false};
    mutable std::mutex Mutex;
    std::condition_variable Woken;  // notified, under Mutex, when Stopping is set

private:
    const std::string What;
    std::thread Thread;
};

}  // namespace agentqx
