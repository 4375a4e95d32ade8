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
    // One line a minute per client connection; the limiter's bound on what it remembers
    // keeps a peer that reconnects over and over from flooding the log.
    if (ReadOnlyLog.ShouldLog(tag, Now())) {
        const QString text = described.isNull() ? TData::DescribePacket(true, b, len, b[0], false) : described;
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Odmítnut požadavek TCP/IP klienta ") + tag
                                                    + QStringLiteral(" (jen čtení, [Set] ReadOnlyClients): ") + text);
    }
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + tag, QStringLiteral("Odmítnuto"));
    return true;
}

}  // namespace orvex
