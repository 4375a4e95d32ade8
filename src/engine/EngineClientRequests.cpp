// A client's request on its way through the engine: the client trips decide whether it
// joins an identical read, goes to the exchange at once or waits in the queue; the
// exchange's answer goes back to every client of the trip.
#include "engine/Engine.h"

#include "base/Clock.h"

#include <cstring>

namespace orvex {

void TAgentEngine::ForwardClientRequest(int32_t number, const uint8_t* data, int length, const QString& text)
{
    if (!Trips || length < 1)
        return;
    // Nothing goes out while no port is open: the request waits in the queue for the link.
    const bool lineFree = CommState == 0 && RequestQueue->IsEmpty() && CommPack1.Connected();
    if (auto item = Trips->Arrived(number, data, length, ShareReads, lineFree))
        sendClientRequest(std::move(item), text);
}

void TAgentEngine::ClientLeft(int32_t number)
{
    if (Trips)
        Trips->ClientLeft(number);
}

double TAgentEngine::ClientAskedLineStatus()
{
    LastANRequest = Now();
    EnableTimer(TimerAN);
    return LastANRequest;
}

double TAgentEngine::ClientAskedSwitchStatus()
{
    LastSWRequest = Now();
    EnableTimer(TimerSW);
    return LastSWRequest;
}

void TAgentEngine::sendClientRequest(std::unique_ptr<TRequestItem> item, QString text)
{
    // The record goes into SentList; the bytes written are a copy of its payload.
    const int n = item->Length;
    const uint64_t trip = item->Trip;
    std::memcpy(Work, item->Payload, static_cast<size_t>(n));
    if (text.isNull())
        text = TData::DescribePacket(true, Work, n, item->First, false);
    const uint8_t sequence = PacketSeq;
    fileSent('T', std::move(item));
    SendToPbx(QStringLiteral(">COM"), text, Work, n);
    if (Trips && PacketSeq != sequence)
        Trips->Sent(trip, sequence);
    if (ComOut && !ComLocOut)
        WriteLog(QStringLiteral(">COM"), text);
    CommState = 20;
    TickCount = 0;
}

// The trip on the line when the port went away waits again, first in the queue; what it
// was filed under can no longer be answered.
void TAgentEngine::requeueTripOnTheLine()
{
    if (!Trips)
        return;
    if (const int sequence = Trips->LinkLost(); sequence >= 0)
        TakePending(static_cast<uint8_t>(sequence));
}

bool TAgentEngine::answerQueuedFromStores(const TRequestItem& item)
{
    if (!ShareReads || !Gateway || !Trips || item.Trip == 0)
        return false;
    return Gateway->AnswerFromStores(item.Payload, item.Length, Trips->Clients(item.Trip));
}

// The client whose request went out gets the exchange's answer; the clients that joined it
// get the same bytes, logged as an answer from the agent's store. A client that has gone
// gets nothing and nothing is logged for it.
void TAgentEngine::answerClients(uint8_t sequence, const TRequestItem& r, const uint8_t* data, int length)
{
    const std::vector<int32_t> clients =
        r.Trip != 0 && Trips ? Trips->Answered(sequence) : std::vector<int32_t>{r.Number};
    if (!Gateway)
        return;
    QString text;
    const auto described = [&]() -> const QString& {
        if (text.isNull())
            text = TData::DescribePacket(false, data, length, r.First, false);
        return text;
    };
    for (const int32_t number : clients) {
        const bool asked = number == r.Number;
        const QString tag =
            asked ? Gateway->SendAnswer(number, data, length) : Gateway->SendSharedAnswer(number, data, length);
        if (tag.isNull())
            continue;
        if (ComIn)
            WriteLog(asked ? QStringLiteral("<COM") : QStringLiteral("<CCH"), described());
        if (TcpIpOut)
            WriteLog(QStringLiteral(">IP:") + tag, described());
    }
}

}  // namespace orvex
