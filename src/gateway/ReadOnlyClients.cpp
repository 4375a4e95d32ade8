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
    if (readOnly.Rules.isEmpty())
        return true;
    return IsAllowed(readOnly, peer);  // with rules: true exactly for the peers they cover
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
    // A peer that keeps trying gets one line a minute, whatever connection it comes on.
    const QString address = tag.left(tag.lastIndexOf(QLatin1Char(':')));
    if (ReadOnlyLog.ShouldLog(address, Now())) {
        const QString text = described.isNull() ? TData::DescribePacket(true, b, len, b[0], false) : described;
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Odmítnut požadavek TCP/IP klienta ") + tag
                                                    + QStringLiteral(" (jen čtení, [Set] ReadOnlyClients): ") + text);
    }
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + tag, QStringLiteral("Odmítnuto"));
    return true;
}

}  // namespace orvex
