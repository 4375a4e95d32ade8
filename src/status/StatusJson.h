// The figures as one JSON object for /status: the same figures as /metrics, plus the
// serial port, the versions and the newest event-log lines.
#pragma once

#include <QJsonObject>

namespace orvex {

struct TAgentFigures;

QJsonObject StatusJson(const TAgentFigures& figures);

}  // namespace orvex
