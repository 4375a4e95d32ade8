// One reading of everything the status server reports: the engine's state and counters,
// the TCP gateway's clients and counters, the mail gateway's, and a few texts.
#pragma once

#include "engine/EngineCounters.h"
#include "engine/LinkState.h"
#include "gateway/ClientRecord.h"
#include "gateway/GatewayCounters.h"
#include "link/FrameCodec.h"
#include "mail/MailCounters.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace orvex {

class TAgentEngine;

// The request kinds the engine sends, as the reports list them.
inline constexpr char ReportedKinds[] = {'A', 'C', 'I', 'M', 'S', 'T', 'U', 'V', 'X'};

struct TAgentFigures {
    double ReadAt = 0;  // when these were read: a date-time in days (base/Clock)

    bool LinkUp = false;
    TLinkState Link = TLinkState::PortClosed;
    double LinkSince = 0;  // date-time in days; 0: not started
    int CommState = 0;
    int QueueDepth = 0;
    EngineCounters Engine;
    FrameDrops Drops;  // frames the serial reader dropped

    bool GatewayListening = false;
    int ClientsConnected = 0;
    GatewayCounters Gateway;
    QList<TClientRecord> Clients;

    bool MailActive = false;
    MailCounters Mail;
    bool SpoolKnown = false;  // the library reported its spool (it may have no such entry point)
    MailSpoolFigures Spool;

    QString PortSettings;
    QString ExchangeVersion;  // empty until the information answer has arrived
    QString AgentVersion;
    QStringList LastLogLines;  // oldest first
    QString StatusText;        // the status bar's

    static constexpr int LogLines = 20;
};

// Reads the figures; gateways the engine does not have (or not yet) read as zero.
TAgentFigures ReadAgentFigures(const TAgentEngine& engine);

}  // namespace orvex
