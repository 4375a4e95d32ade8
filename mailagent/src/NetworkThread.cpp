/*
 * Owns one libcurl multi handle and the thread that runs the derived class's Run on it. Start and
 * Stop bracket that thread, and the destructor stops it before the multi handle is released.
 */
#include "NetworkThread.h"

#include "Diagnostics.h"

#include <exception>

namespace agentqx {

NetworkThread::NetworkThread(std::string what) : Multi(curl_multi_init()), What(std::move(what)) {}

NetworkThread::~NetworkThread()
{
    Stop();
    // Multi is null when curl_multi_init failed; Start refuses to run in that case.
    if (Multi)
        curl_multi_cleanup(Multi);
}

bool NetworkThread::Start()
{
    if (Thread.joinable())
        return true;
    if (!Multi)
        return false;
    // Cleared so that a thread started again after a Stop does not end at once.
    Stopping = false;
    try {
        Thread = std::thread(&NetworkThread::Run, this);
    } catch (const std::exception& e) {
        Report("cannot start %s: %s", What.c_str(), e.what());
        return false;
    }
    return true;
}

void NetworkThread::Stop()
{
    if (!Thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Stopping = true;
    }
    Woken.notify_all();
    // Called after Stopping is set, so a poll that wakes finds the flag already true.
    curl_multi_wakeup(Multi);
    Thread.join();
}

}  // namespace agentqx
