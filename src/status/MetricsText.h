// The figures in the Prometheus text exposition format (version 0.0.4): every family with
// its HELP and TYPE lines, names prefixed orvex_, counters ending in _total.
#pragma once

#include <QByteArray>

namespace orvex {

struct TAgentFigures;

QByteArray MetricsText(const TAgentFigures& figures);

// The content type that goes with it.
inline constexpr char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace orvex
