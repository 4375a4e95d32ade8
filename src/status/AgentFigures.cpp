#include "status/AgentFigures.h"

#include "engine/Engine.h"
#include "gateway/TcpGateway.h"
#include "mail/Mail602.h"

#include <algorithm>

namespace orvex {

TAgentFigures ReadAgentFigures(const TAgentEngine& engine)
{
    TAgentFigures f;
    f.LinkUp = engine.LinkUp();
    f.CommState = engine.CommState;
    f.QueueDepth = engine.RequestQueue ? engine.RequestQueue->Count() : 0;
    f.Engine = engine.Counters;
    if (const auto* gateway = dynamic_cast<const TcpGateway*>(engine.Gateway.get())) {
        f.GatewayListening = gateway->IsActive();
        f.ClientsConnected = gateway->ClientCount();
        f.Gateway = gateway->Counters;
    }
    f.MailActive = engine.Mail602 && engine.Mail602->IsActive();
    if (const auto* mail = dynamic_cast<const TMail602*>(engine.Mail602.get()))
        f.Mail = mail->Counters;
    f.PortSettings = engine.PortSettings;
    f.ExchangeVersion = engine.ExchangeVersion();
    f.AgentVersion = QStringLiteral(ORVEX_VERSION_TEXT);
    const QStringList& entries = engine.Log.Entries();
    f.LastLogLines = entries.mid(std::max<qsizetype>(0, entries.size() - TAgentFigures::LogLines));
    return f;
}

}  // namespace orvex
