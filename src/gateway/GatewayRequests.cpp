// Reading a client's request and answering it: from the stores, the accounting list, or by
// the exchange through the engine.
#include "gateway/TcpGateway.h"

#include "base/Cp1250.h"
#include "engine/Engine.h"
#include "gateway/SocketClient.h"

#include <algorithm>

namespace orvex {

void TcpGateway::onReadyRead(QTcpSocket* socket)
{
    if (!Numbers.contains(socket))
        return;
    ServerSocket1ClientRead(socket);
}

void TcpGateway::ServerSocket1ClientRead(QTcpSocket* socket)
{
    const qint64 waiting = socket->bytesAvailable();
    if (waiting <= 0)
        return;  // nothing arrived: there is no request
    const int len = static_cast<int>(socket->read(reinterpret_cast<char*>(ClientBuffer), ClientBufferSize));
    if (len <= 0)
        return;
    ++Counters.Requests;
    ++Activities[socket].RequestsRead;
    if (waiting > ClientBufferSize) {
        // No request is that long: what does not fit is dropped, not taken as further requests.
        const qint64 dropped = socket->skip(socket->bytesAvailable());
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Příliš dlouhý požadavek od TCP/IP klienta %1: zpracováno %2 B, zahozeno %3 B")
                                                    .arg(ClientTag(socket)).arg(len).arg(dropped));
    }
    SocketClient client(*this, socket, UctCursor);
    HandleClientRequest(ClientBuffer, len, client);
}

void TcpGateway::HandleClientRequest(const uint8_t* b, int len, TGatewayClient& client)
{
    // The description is only needed for the log and for a packet that goes to the exchange;
    // answers from the stores must not pay for it.
    QString text;
    if (Engine.TcpIpIn) {
        text = TData::DescribePacket(true, b, len, b[0], false);
        Engine.WriteLog(QStringLiteral("<IP:") + client.Tag(), text);
    }
    if (RefuseFromReadOnlyClient(b, len, client, text))
        return;

    if (AnswerLineStatus(b, len, client) || AnswerSwitchStatus(b, len, client) || ServeUctRequest(b, len, client)
        || AnswerFromCache(b, len, client))
        return;

    Engine.ForwardClientRequest(client.Number(), b, len, text);
}

bool TcpGateway::ServeUctRequest(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 1 || (b[0] != 4 && b[0] != 5))
        return false;
    const QByteArrayList* lines = Engine.AccountingLines();
    if (Engine.SendUct && Engine.ReadUct && lines && Engine.AccountingFirst() != Engine.AccountingTotal()) {
        int32_t cursor = client.UctCursor();
        if (b[0] == 5)
            --cursor;
        cursor = std::max(cursor, Engine.AccountingFirst());
        if (cursor < Engine.AccountingTotal()) {
            const QByteArray& line = lines->at(cursor - Engine.AccountingFirst());
            if (Engine.TcpIpOut)
                Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), FromCp1250(line));
            QByteArray answer(1, '\0');
            answer += line;
            client.Send(reinterpret_cast<const uint8_t*>(answer.constData()), static_cast<int>(answer.size()));
            client.UctCursor() = cursor + 1;
        }
    }
    const uint8_t end = 0;
    client.Send(&end, 1);
    ++Counters.ByAccounting;
    return true;
}

}  // namespace orvex
