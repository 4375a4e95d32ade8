// The figures as one JSON object for /status: the same figures as /metrics, plus the
// serial port, the versions and the newest event-log lines.
#pragma once

#include <QJsonObject>

namespace orvex {

struct TAgentFigures;
struct LatencyHistogram;

QJsonObject StatusJson(const TAgentFigures& figures);
// The round-trip histogram: count, sum and the cumulative buckets with their bounds.
QJsonObject RoundTripJson(const LatencyHistogram& histogram);

}  // namespace orvex
