// A gateway client without a socket: it keeps every block sent to it, in order.
#pragma once

#include "gateway/GatewayClient.h"

#include <QByteArray>
#include <QList>

namespace orvex::test {

class RecordingClient : public TGatewayClient {
public:
    explicit RecordingClient(int32_t number = 7) : Num(number) {}
    int32_t Number() const override { return Num; }
    QString Tag() const override { return QStringLiteral("127.0.0.1:") + QString::number(Num); }
    void Send(const uint8_t* data, int length) override
    {
        if (length > 0)
            Sent.append(QByteArray(reinterpret_cast<const char*>(data), length));
    }
    int32_t& UctCursor() override { return Cursor; }
    bool ReadOnly() const override { return ReadOnlyPeer; }

    int32_t Num;
    int32_t Cursor = 0;
    bool ReadOnlyPeer = false;
    QList<QByteArray> Sent;
};

}  // namespace orvex::test
