// What the engine needs of the TCP gateway: the server opened and closed at its steps of
// start-up and shutdown, an exchange answer delivered to the clients that asked for it, the
// gateway's stores asked again for a queued request, and the response cache that answers
// are offered to.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace orvex {

class TClientPort {
public:
    virtual ~TClientPort() = default;

    // Starts listening; on failure returns false with the socket layer's message.
    virtual bool Open(int port, QString* error) = 0;
    // Disconnects every client and stops listening, if the server is active.
    virtual void Close() = 0;

    // Sends an answer to the connected client with this number and returns the client's tag
    // as the log prefixes show it ("address:number"); a null string when that client has
    // gone, and then nothing is sent.
    virtual QString SendAnswer(int32_t number, const uint8_t* data, int length) = 0;
    // The same for a client that joined another client's identical read: it is answered
    // from what that read brought back, as from the agent's store.
    virtual QString SendSharedAnswer(int32_t number, const uint8_t* data, int length) = 0;
    // A queued client request whose turn has come: when the snapshots or the cache hold a
    // fresh answer to it, each of these clients still connected is sent that answer and
    // the result is true. Unlike a request that has just arrived, this is no new ask for
    // line or switch status: those polls are not kept running by it.
    virtual bool AnswerFromStores(const uint8_t* request, int length, const std::vector<int32_t>& clients) = 0;

    // Allocates the response cache with this many entries; false when it cannot be allocated.
    virtual bool AllocateCache(int entries) = 0;
    virtual void CacheStore(const uint8_t* request, int requestLength, int answerLength, const uint8_t* answer) = 0;
};

}  // namespace orvex
