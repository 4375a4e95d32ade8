// The operator's console on the status server: the page and its assets, all from the
// agent's own resources, and the state the page polls twice a second. Nothing here changes
// the agent.
#pragma once

#include "status/StatusReply.h"

#include <QString>
#include <QUrlQuery>
#include <functional>
#include <optional>

namespace orvex {

struct TAgentFigures;
struct TLogSlice;

struct TConsoleSources {
    std::function<TAgentFigures()> Figures;
    std::function<TLogSlice(uint64_t after)> Log;  // may be empty: no log
};

// The console's answer for a GET of path, or none when the path is not the console's.
std::optional<TStatusReply> ConsoleReply(const QString& path, const QUrlQuery& query, const TConsoleSources& sources);

// Whether the path is one of the console's (for the answer to other methods).
bool IsConsolePath(const QString& path);

}  // namespace orvex
