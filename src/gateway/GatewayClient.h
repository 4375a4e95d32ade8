// One client as the handling of its requests sees it: its number and tag for the engine
// and the log, its place in the accounting list, and a way to send it a block of bytes.
// The TCP gateway puts a socket behind it; the handling itself works on a buffer and this.
#pragma once

#include <QString>
#include <cstdint>

namespace orvex {

class TGatewayClient {
public:
    virtual ~TGatewayClient() = default;

    // The number the engine files a forwarded request under, to find the client again.
    virtual int32_t Number() const = 0;
    // "<address>:<number>" as the log prefixes show a client.
    virtual QString Tag() const = 0;
    // Sends one block of bytes in one write; nothing when the client is no longer connected.
    virtual void Send(const uint8_t* data, int length) = 0;
    // The absolute number of the next accounting line this client gets.
    virtual int32_t& UctCursor() = 0;
    // The peer is in [Set] ReadOnlyClients: it may send only the commands that read.
    virtual bool ReadOnly() const { return false; }
};

}  // namespace orvex
