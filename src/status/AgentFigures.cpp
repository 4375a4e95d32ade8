/*
 * Fills one TAgentFigures from the engine in a single pass. The TCP gateway's and the mail
 * gateway's figures are taken only when the engine's gateways are of those types; otherwise those
 * fields keep their defaults.
 */
#include "status/AgentFigures.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/TcpGateway.h"
#include "mail/Mail602.h"

#include <algorithm>

namespace orvex {

TAgentFigures ReadAgentFigures(const TAgentEngine& engine)
{
    TAgentFigures f;
    f.ReadAt = Now();
    f.LinkUp = engine.LinkUp();
    f.Link = engine.LinkState();
    f.LinkSince = engine.LinkStateSince();
    f.Drops = engine.SerialPort().Drops();
    f.CommState = engine.CurrentCommState();
    f.QueueDepth = engine.QueuedRequests();
    f.Engine = engine.EngineFigures();
    if (const auto* gateway = dynamic_cast<const TcpGateway*>(engine.ClientGateway())) {
        f.GatewayListening = gateway->IsActive();
        f.ClientsConnected = gateway->ClientCount();
        f.Gateway = gateway->Counters;
        f.Clients = gateway->ClientRecords();
    }
    // MailActive asks any mail port, but the counters and the spool need a TMail602.
    f.MailActive = engine.MailGateway() && engine.MailGateway()->IsActive();
    if (const auto* mail = dynamic_cast<const TMail602*>(engine.MailGateway())) {
        f.Mail = mail->Counters;
        f.SpoolKnown = mail->ReadSpoolFigures(&f.Spool);
    }
    f.PortSettings = engine.PortSettings;
    f.ExchangeVersion = engine.ExchangeVersion();
    f.AgentVersion = QStringLiteral(ORVEX_VERSION_TEXT);
    const QStringList& entries = engine.Log.Entries();
    // Keeps the last LogLines entries: with 35 entries, mid(15) keeps entries 15 to 34, and with
    // fewer than 20 all are kept.
    f.LastLogLines = entries.mid(std::max<qsizetype>(0, entries.size() - TAgentFigures::LogLines));
    f.StatusText = engine.Log.StatusText();
    return f;
}

}  // namespace orvex
