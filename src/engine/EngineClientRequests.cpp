// A client's request on its way through the engine: joined to an identical read, sent to
// the exchange, or queued; and the exchange's answer handed back to every client that
// asked for it.
#include "engine/Engine.h"

#include <algorithm>
#include <cstring>

namespace orvex {

void TAgentEngine::ForwardClientRequest(int32_t number, const uint8_t* data, int length, const QString& text)
{
    if (!RequestQueue || length < 1)
        return;
    if (CommState == 0 && RequestQueue->IsEmpty()) {
        if (auto item = TRequestItem::Make('T', number, data, length))
            sendClientRequest(std::move(item), text);
        return;
    }
    if (ShareReads && joinRead(number, data, length))
        return;
    QueueRequest('T', number, data, length);
}

void TAgentEngine::sendClientRequest(std::unique_ptr<TRequestItem> item, QString text)
{
    // The record goes into SentList; the bytes written are a copy of its payload.
    const int n = item->Length;
    std::memcpy(Work, item->Payload, static_cast<size_t>(n));
    if (text.isNull())
        text = TData::DescribePacket(true, Work, n, item->First, false);
    AwaitedClientSeq = PacketSeq;
    fileSent('T', std::move(item));
    SendToPbx(QStringLiteral(">COM"), text, Work, n);
    if (ComOut && !ComLocOut)
        WriteLog(QStringLiteral(">COM"), text);
    CommState = 20;
    TickCount = 0;
}

// Only reads (command 0) are shared: a write or any other command goes to the exchange on
// its own. The joining client's newer request takes the place of what it had waiting, as a
// request of its own would. A read on its way can be joined only while the engine still
// waits for it (once it has timed out, a new read goes to the exchange again), and only by
// a client not yet in it: a client that asks again gets a second answer through the queue,
// as without sharing, and its repeats cannot pile up on the read.
bool TAgentEngine::joinRead(int32_t number, const uint8_t* data, int length)
{
    if (length < 1 || data[0] != 0 || !SentList)
        return false;
    if (CommState == 20 && AwaitedClientSeq >= 0) {
        TRequestItem* sent = SentList->Find(static_cast<uint8_t>(AwaitedClientSeq));
        if (sent && sent->Kind == 'T' && sent->SameBytes(data, length) && sent->Number != number
            && std::find(sent->Joined.begin(), sent->Joined.end(), number) == sent->Joined.end()) {
            RequestQueue->WithdrawClient(number);
            sent->Joined.push_back(number);
            return true;
        }
    }
    RequestQueue->WithdrawClient(number);
    TRequestItem* waiting = RequestQueue->FindClientPacket(data, length);
    if (!waiting)
        return false;
    waiting->Joined.push_back(number);
    return true;
}

bool TAgentEngine::answerQueuedFromStores(const TRequestItem& item)
{
    if (!ShareReads || !Gateway)
        return false;
    std::vector<int32_t> clients;
    clients.reserve(item.Joined.size() + 1);
    clients.push_back(item.Number);
    clients.insert(clients.end(), item.Joined.begin(), item.Joined.end());
    return Gateway->AnswerFromStores(item.Payload, item.Length, clients);
}

// The client that sent the request gets the exchange's answer; the clients that joined it
// get the same bytes, logged as an answer from the agent's store. A client that has gone
// gets nothing and nothing is logged for it.
void TAgentEngine::answerClients(const TRequestItem& r, const uint8_t* data, int length)
{
    if (!Gateway)
        return;
    QString text;
    const auto described = [&]() -> const QString& {
        if (text.isNull())
            text = TData::DescribePacket(false, data, length, r.First, false);
        return text;
    };
    if (const QString tag = Gateway->SendAnswer(r.Number, data, length); !tag.isNull()) {
        if (ComIn)
            WriteLog(QStringLiteral("<COM"), described());
        if (TcpIpOut)
            WriteLog(QStringLiteral(">IP:") + tag, described());
    }
    for (const int32_t number : r.Joined) {
        const QString tag = Gateway->SendSharedAnswer(number, data, length);
        if (tag.isNull())
            continue;
        if (ComIn)
            WriteLog(QStringLiteral("<CCH"), described());
        if (TcpIpOut)
            WriteLog(QStringLiteral(">IP:") + tag, described());
    }
}

}  // namespace orvex
