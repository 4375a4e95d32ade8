// A connected socket as the handling of client requests sees it.
#pragma once

#include "gateway/GatewayClient.h"
#include "gateway/TcpGateway.h"

namespace orvex {

// Adapts one connected socket to the TGatewayClient interface that request handling uses: number,
// tag and read-only status are looked up in the gateway by socket on each call, and sends go
// through TcpGateway::SendToClient. UctCursor hands out a reference into the borrowed hash,
// inserting 0 for a new socket.
class SocketClient : public TGatewayClient {
public:
    SocketClient(const TcpGateway& gateway, QTcpSocket* socket, QHash<QTcpSocket*, int32_t>& cursors)
        : Gateway(gateway), Socket(socket), Cursors(cursors)
    {
    }
    int32_t Number() const override { return Gateway.ClientNumber(Socket); }
    QString Tag() const override { return Gateway.ClientTag(Socket); }
    void Send(const uint8_t* data, int length) override { TcpGateway::SendToClient(Socket, data, length); }
    int32_t& UctCursor() override { return Cursors[Socket]; }
    bool ReadOnly() const override { return Gateway.IsReadOnly(Socket); }

private:
    const TcpGateway& Gateway;
    QTcpSocket* Socket;
    QHash<QTcpSocket*, int32_t>& Cursors;
};

}  // namespace orvex
