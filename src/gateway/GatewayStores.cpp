// Answers from the agent's stores: the line-status and switch snapshots and the response
// cache, for a request that has just arrived and for a queued one whose turn has come.
#include "gateway/TcpGateway.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/SocketClient.h"

#include <functional>

namespace orvex {

// Stamps the entry with Now(), the same clock freshCacheEntry passes when looking it up.
void TcpGateway::CacheStore(const uint8_t* request, int requestLength, int answerLength, const uint8_t* answer)
{
    Cache.CacheStore(request, requestLength, answerLength, answer, Now());
}

// False leaves the request to the next answer in HandleClientRequest's chain: switch status,
// accounting, cache and finally the exchange.
bool TcpGateway::AnswerLineStatus(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 2 || b[0] != 0 || b[1] != 22 || !Engine.ExchangeData())
        return false;
    if (!lineStatusFresh(b, len, Engine.ClientAskedLineStatus()))
        return false;
    sendLineStatus(client);
    return true;
}

// Only the command byte is checked, so command 14 followed by any bytes is answered from the
// snapshot.
bool TcpGateway::AnswerSwitchStatus(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 1 || b[0] != 14 || !Engine.ExchangeData())
        return false;
    if (!switchStatusFresh(b, len, Engine.ClientAskedSwitchStatus()))
        return false;
    sendSwitchStatus(client);
    return true;
}

bool TcpGateway::AnswerFromCache(const uint8_t* b, int len, TGatewayClient& client)
{
    // A negative index means no fresh entry; any other is passed on to sendCacheEntry.
    const int i = freshCacheEntry(b, len, Now());
    if (i < 0)
        return false;
    sendCacheEntry(i, client);
    return true;
}

// A read of structure 22 with any record index; the snapshot is served while at most
// 300 ms old.
bool TcpGateway::lineStatusFresh(const uint8_t* b, int len, double now) const
{
    if (len < 2 || b[0] != 0 || b[1] != 22 || !Engine.ExchangeData())
        return false;
    const TData& d = *Engine.ExchangeData();
    // A snapshot of length zero is never served, however recent its time.
    return AgeMs(now, d.LineStatusTime) <= StructTable[22].MaxAge && d.LineStatusLen != 0;
}

bool TcpGateway::switchStatusFresh(const uint8_t* b, int len, double now) const
{
    if (len < 1 || b[0] != 14 || !Engine.ExchangeData())
        return false;
    const TData& d = *Engine.ExchangeData();
    // As for line status: fresh by age and non-empty.
    return AgeMs(now, d.SwitchTime) <= StructTable[45].MaxAge && d.SwitchLen != 0;
}

int TcpGateway::freshCacheEntry(const uint8_t* b, int len, double now) const
{
    // MaxCache 0 turns the cache off without a lookup.
    return Engine.MaxCache == 0 ? -1 : Cache.CacheFind(b, len, true, now);
}

void TcpGateway::sendLineStatus(TGatewayClient& client)
{
    const TData& d = *Engine.ExchangeData();
    if (Engine.ComIn)
        Engine.WriteLog(QStringLiteral("<CCH"), QStringLiteral("Stav linek"));
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), QStringLiteral("Stav linek"));
    // The stored snapshot goes out as one block, unchanged for every client asking.
    client.Send(d.LineStatusData, d.LineStatusLen);
    ++Counters.BySnapshot;
}

void TcpGateway::sendSwitchStatus(TGatewayClient& client)
{
    const TData& d = *Engine.ExchangeData();
    if (Engine.ComIn)
        Engine.WriteLog(QStringLiteral("<CCH"), QStringLiteral("Stav spínačů a skupin"));
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), QStringLiteral("Stav spínačů a skupin"));
    client.Send(d.SwitchData, d.SwitchLen);
    ++Counters.BySnapshot;
}

void TcpGateway::sendCacheEntry(int i, TGatewayClient& client)
{
    const TCacheEntry& e = Cache.Entry(i);
    client.Send(e.Answer, e.AnswerLen);
    ++Counters.ByCache;
    // The description is built only when one of the two logs wants it, with the stored request's
    // command byte telling how to read the answer.
    if (Engine.ComIn || Engine.TcpIpOut) {
        const QString text = TData::DescribePacket(true, e.Answer, e.AnswerLen, e.Request[0], false);
        if (Engine.ComIn)
            Engine.WriteLog(QStringLiteral("<CCH"), text);
        if (Engine.TcpIpOut)
            Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), text);
    }
}

// The stores are asked in the order of a request's arrival, the accounting service aside
// (its commands are always answered on arrival), and once for all the clients.
bool TcpGateway::AnswerFromStores(const uint8_t* request, int length, const std::vector<int32_t>& clients)
{
    if (length < 1)
        return false;
    // One time for all three checks, so they are judged at the same instant.
    const double now = Now();
    std::function<void(TGatewayClient&)> answer;
    // Assigned inside the condition and captured by value, so each client gets the same entry.
    int entry = -1;
    if (lineStatusFresh(request, length, now))
        answer = [this](TGatewayClient& c) { sendLineStatus(c); };
    else if (switchStatusFresh(request, length, now))
        answer = [this](TGatewayClient& c) { sendSwitchStatus(c); };
    else if ((entry = freshCacheEntry(request, length, now)) >= 0)
        answer = [this, entry](TGatewayClient& c) { sendCacheEntry(entry, c); };
    else
        return false;
    // A client that left since the request was queued has no socket and is skipped; each one
    // served counts separately in the counters.
    for (const int32_t number : clients) {
        if (QTcpSocket* s = FindClientSocket(number)) {
            SocketClient client(*this, s, UctCursor);
            answer(client);
        }
    }
    // True whenever a store had a fresh answer, even when none of the clients was still connected.
    return true;
}

}  // namespace orvex
