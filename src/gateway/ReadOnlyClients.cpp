#include "gateway/ReadOnlyClients.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/TcpGateway.h"

namespace orvex {

bool IsReadingCommand(uint8_t command)
{
    switch (command) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 9:
    case 13:
    case 14:
        return true;
    default:
        return false;
    }
}

bool IsReadOnlyPeer(const TAllowList& readOnly, const QHostAddress& peer)
{
    if (readOnly.ServesEveryone())
        return false;  // no entry: nobody is restricted
    if (!readOnly.Malformed.isEmpty())
        return true;
    return IsAllowed(readOnly, peer);  // valid rules only: true exactly for the peers they cover
}

QString MalformedReadOnlyEntryText(const QString& entry)
{
    return QStringLiteral("Neplatná položka [Set] ReadOnlyClients: ") + entry
           + QStringLiteral(" (všichni klienti smějí jen číst, dokud ji neopravíte)");
}

QString TagAddress(const QString& tag)
{
    const int colon = static_cast<int>(tag.lastIndexOf(QLatin1Char(':')));
    return colon < 0 ? tag : tag.left(colon);
}

bool TcpGateway::RefuseFromReadOnlyClient(const uint8_t* b, int len, TGatewayClient& client, const QString& described)
{
    if (len < 1 || !client.ReadOnly() || IsReadingCommand(b[0]))
        return false;
    ++Counters.RequestsRefused;
    // Status 0xFF: not 0, so a client program takes the answer as an error and goes on.
    const uint8_t refused = 0xFF;
    client.Send(&refused, 1);
    const QString tag = client.Tag();
    // One line a minute per address, on the monotonic clock: a peer that reconnects for
    // every refused write gets no more lines than one that stays connected.
    if (ReadOnlyLog.ShouldLog(TagAddress(tag), SteadyDays())) {
        const QString text = described.isNull() ? TData::DescribePacket(true, b, len, b[0], false) : described;
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Odmítnut požadavek TCP/IP klienta ") + tag
                                                    + QStringLiteral(" (jen čtení, [Set] ReadOnlyClients): ") + text);
    }
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + tag, QStringLiteral("Odmítnuto"));
    return true;
}

}  // namespace orvex
