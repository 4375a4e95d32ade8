/*
 * Keeps the event log and the status text. WriteLog first shows its text as the status, then
 * stamps and appends an entry and records the prefix length in a parallel list, so PartsOf can
 * split the entry again later. Past MaxEntries the oldest entry leaves both lists together. Each
 * change is announced by a signal.
 */
#include "engine/EventLog.h"

#include "base/Clock.h"

#include <cmath>

namespace orvex {

QString EventLog::TimeStamp(double days)
{
    // Only the fraction of the day counts: 45000.5 gives 0.5, then 43200000 ms, which prints as
    // "12:00:00.0".
    const double frac = days - std::floor(days);
    // The 1e-3 ms lifts a product that lands just under a whole millisecond through floating
    // error; the clamp below keeps a fraction near 1 from giving hour 24.
    int msOfDay = static_cast<int>(std::floor(frac * 86400000.0 + 1e-3));
    if (msOfDay >= 86400000)
        msOfDay = 86399999;
    const int h = msOfDay / 3600000;
    const int m = msOfDay / 60000 % 60;
    const int s = msOfDay / 1000 % 60;
    const int tenths = msOfDay % 1000 / 100;  // never carried into the next second
    return QStringLiteral("%1:%2:%3.%4")
        .arg(h, 2, 10, QLatin1Char('0'))
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(tenths);
}

void EventLog::ShowStatus(const QString& prefix, const QString& text)
{
    SetStatusText(prefix + QStringLiteral("     ") + text);
}

void EventLog::SetStatusText(const QString& text)
{
    Status = text;
    emit StatusChanged(Status);
}

void EventLog::WriteLog(const QString& prefix, const QString& text)
{
    ShowStatus(prefix, text);
    QString entry = TimeStamp(Now());
    entry += QStringLiteral("  ");
    entry += prefix;
    entry += QLatin1Char(' ');
    entry += text;
    Items.append(entry);
    // Items and PrefixLengths must stay index-aligned, so every append and removal touches both.
    PrefixLengths.append(prefix.size());
    ++Count;
    emit EntryAdded(entry);
    if (Items.size() > MaxEntries) {
        Items.removeFirst();
        PrefixLengths.removeFirst();
        emit OldestRemoved();
    }
}

EventLog::Parts EventLog::PartsOf(qsizetype i) const
{
    const QString& entry = Items.at(i);
    // The prefix is cut out by its recorded length, so it may itself contain blanks; the text
    // starts after the prefix and one space.
    const qsizetype prefixAt = entry.indexOf(QStringLiteral("  ")) + 2;  // the stamp has no blank
    const qsizetype prefixLength = PrefixLengths.at(i);
    return Parts{entry.left(prefixAt - 2), entry.mid(prefixAt, prefixLength), entry.mid(prefixAt + prefixLength + 1)};
}

// Count is not reset, so Written() keeps numbering entries after a clearing.
void EventLog::Clear()
{
    Items.clear();
    PrefixLengths.clear();
    emit Cleared();
}

}  // namespace orvex
