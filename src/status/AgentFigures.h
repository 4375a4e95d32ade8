// One reading of everything the status server reports: the engine's state and counters,
// the TCP gateway's clients and counters, the mail gateway's, and a few texts.
#pragma once

#include "engine/EngineCounters.h"
#include "gateway/GatewayCounters.h"
#include "mail/MailCounters.h"

#include <QString>
#include <QStringList>

namespace orvex {

class TAgentEngine;

// The request kinds the engine sends, as the reports list them.
inline constexpr char ReportedKinds[] = {'A', 'C', 'I', 'M', 'S', 'T', 'U', 'V', 'X'};

struct TAgentFigures {
    bool LinkUp = false;
    int CommState = 0;
    int QueueDepth = 0;
    EngineCounters Engine;

    bool GatewayListening = false;
    int ClientsConnected = 0;
    GatewayCounters Gateway;

    bool MailActive = false;
    MailCounters Mail;

    QString PortSettings;
    QString ExchangeVersion;  // empty until the information answer has arrived
    QString AgentVersion;
    QStringList LastLogLines;  // oldest first

    static constexpr int LogLines = 20;
};

// Reads the figures; gateways the engine does not have (or not yet) read as zero.
TAgentFigures ReadAgentFigures(const TAgentEngine& engine);

}  // namespace orvex
