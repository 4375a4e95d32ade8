// A client that keeps reading through the agent while something else is stuck (a mail
// server, an IMAP server): whether every read is answered, and how long the slowest took.
#pragma once

#include "Processes.h"
#include "TcpClient.h"

namespace orvex::test {

class SteadyReads {
public:
    SteadyReads(TcpClient& client, LineProcess& agent) : Client(client), Agent(agent) {}
    // Sends the next of four reads of groups records (some answered from the cache, some
    // through the exchange), waits up to 3 s for its answer, then collects the agent's
    // output for 50 ms.
    void Next();

    int Asked = 0;
    int Answered = 0;
    qint64 WorstMs = 0;  // the longest wait for the first bytes of an answer

private:
    TcpClient& Client;
    LineProcess& Agent;
};

}  // namespace orvex::test
