/*
 * Sends one of four fixed requests in turn, records the longest wait for the first bytes of an
 * answer, and counts the requests that got one.
 */
#include "SteadyReads.h"

#include <QElapsedTimer>
#include <QList>

#include <algorithm>

namespace orvex::test {

void SteadyReads::Next()
{
    static const QList<QByteArray> reads{QByteArray::fromHex("000B01"), QByteArray::fromHex("000B02"),
                                         QByteArray::fromHex("000B03"), QByteArray::fromHex("000B04")};
    // Asked picks the request cyclically, so the fifth call sends the first request again.
    Client.Send(reads.at(Asked++ % reads.size()));
    QElapsedTimer t;
    t.start();
    const bool ready = Client.Socket().waitForReadyRead(3000);
    WorstMs = std::max(WorstMs, t.elapsed());
    if (ready && !Client.Receive(200, 30).isEmpty())
        ++Answered;
    Agent.Pump(50);
}

}  // namespace orvex::test
