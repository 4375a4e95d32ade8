// What the console page polls: the link, the clients, the figures and the event-log entries
// the page has not shown yet, as one compact JSON document.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

namespace orvex {

class EventLog;
struct TAgentFigures;

struct TLogLine {
    uint64_t Number = 0;  // as EventLog::Written() counts
    QString Stamp;
    QString Prefix;
    QString Text;
};

struct TLogSlice {
    uint64_t Newest = 0;    // the number of the newest entry written
    bool Reset = false;     // the reader's last number was never written here (a new run): start over
    QList<TLogLine> Lines;  // the entries after the reader's last one that the log still holds
};

// The entries after number `after` (0: every entry the log holds).
TLogSlice LogAfter(const EventLog& log, uint64_t after);

QByteArray ConsoleStateJson(const TAgentFigures& figures, const TLogSlice& log);

// The link state as the page shows it.
QString LinkStateText(const TAgentFigures& figures);

}  // namespace orvex
