/*
 * Builds the one JSON reply the console page polls. LogAfter picks the event-log entries numbered
 * after the last one the page saw. ConsoleStateJson then joins that slice with one TAgentFigures
 * reading, and each anonymous helper renders one section (link, clients, figures, line, mail, log)
 * from that same reading. Unsigned counters are all passed through count() into qint64, because
 * that is the widest integer QJsonValue takes. The numbering LogAfter uses is EventLog::Written(),
 * so the page must send back numbers it got from this log.
 */
#include "status/ConsoleState.h"

#include "base/Clock.h"
#include "engine/EventLog.h"
#include "status/AgentFigures.h"
#include "status/StatusJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace orvex {

namespace {

// QJsonValue has no unsigned 64-bit constructor, so each counter goes through this cast to qint64.
QJsonValue count(uint64_t v) { return QJsonValue(static_cast<qint64>(v)); }

// A date-time of the agent as the page shows it; empty for none.
QString dateTimeText(double days)
{
    // Zero or a negative day count means the moment never happened, and the page gets an empty
    // string rather than a bogus date. The pattern is day-first with no zero padding on day, month
    // or hour.
    return days > 0 ? FromDays(days).toString(QStringLiteral("d. M. yyyy H:mm:ss")) : QString();
}

// Whole seconds from then to the reading; 0 for none.
qint64 secondsSince(const TAgentFigures& f, double days)
{
    // AgeMs gives milliseconds from `days` to the reading, and dividing by 1000 truncates, so 2999
    // ms gives 2. A moment after the reading is clamped to 0 rather than going negative, and no
    // moment at all also gives 0.
    return days > 0 ? std::max<qint64>(0, AgeMs(f.ReadAt, days) / 1000) : 0;
}

// The codes are those of the engine's tick, the same ones the orvex_comm_state help lists. Any
// other code gives an empty text while the page still gets the raw number beside it.
QString commStateText(int state)
{
    switch (state) {
    case 0: return QStringLiteral("připraven");
    case 1: return QStringLiteral("čeká na odpověď na vlastní požadavek");
    case 2: return QStringLiteral("přestávka po výpadku ústředny");
    case 20: return QStringLiteral("čeká na odpověď pro klienta");
    default: return QString();
    }
}

// exchangeVersion becomes JSON null when empty, so the page can tell an unknown version from a
// real one. forSeconds counts from LinkSince to the reading, not to the moment the page draws it.
QJsonObject linkJson(const TAgentFigures& f)
{
    return QJsonObject{{QStringLiteral("up"), f.LinkUp},
                       {QStringLiteral("text"), LinkStateText(f)},
                       {QStringLiteral("since"), dateTimeText(f.LinkSince)},
                       {QStringLiteral("forSeconds"), secondsSince(f, f.LinkSince)},
                       {QStringLiteral("port"), f.PortSettings},
                       {QStringLiteral("exchangeVersion"), f.ExchangeVersion.isEmpty() ? QJsonValue() : QJsonValue(f.ExchangeVersion)},
                       {QStringLiteral("commState"), f.CommState},
                       {QStringLiteral("commStateText"), commStateText(f.CommState)},
                       {QStringLiteral("queueDepth"), f.QueueDepth}};
}

// One object per client in the order f.Clients holds them, and an empty array when none is
// connected.
QJsonArray clientsJson(const TAgentFigures& f)
{
    QJsonArray out;
    for (const TClientRecord& c : f.Clients)
        out.append(QJsonObject{{QStringLiteral("tag"), c.Tag},
                               {QStringLiteral("since"), dateTimeText(c.ConnectedAt)},
                               {QStringLiteral("requests"), count(c.RequestsRead)}});
    return out;
}

// The counters of the gateway, engine and mail sections are flattened into one object. Here
// "timeouts" is the sum of own and client time-outs, while StatusJson and the metrics keep the two
// apart.
QJsonObject figuresJson(const TAgentFigures& f)
{
    const EngineCounters& e = f.Engine;
    const GatewayCounters& g = f.Gateway;
    return QJsonObject{{QStringLiteral("clientRequests"), count(g.Requests)},
                       {QStringLiteral("byExchange"), count(g.ByExchange)},
                       {QStringLiteral("byCache"), count(g.ByCache)},
                       {QStringLiteral("bySnapshot"), count(g.BySnapshot)},
                       {QStringLiteral("byAccounting"), count(g.ByAccounting)},
                       {QStringLiteral("byShared"), count(g.ByShared)},
                       {QStringLiteral("requestsRefused"), count(g.RequestsRefused)},
                       {QStringLiteral("clientsAccepted"), count(g.ClientsAccepted)},
                       {QStringLiteral("clientsRefused"), count(g.ClientsRefused)},
                       {QStringLiteral("trapsRead"), count(e.TrapsRead)},
                       {QStringLiteral("trapsMailed"), count(e.TrapsMailed)},
                       {QStringLiteral("trapsRefused"), count(e.TrapsRefused)},
                       {QStringLiteral("statusMails"), count(f.Mail.StatusMails)},
                       {QStringLiteral("statusMailsRefused"), count(f.Mail.StatusMailsRefused)},
                       {QStringLiteral("accountingLines"), count(e.UctLines)},
                       {QStringLiteral("accountingAppendFailures"), count(e.UctAppendFailures)},
                       {QStringLiteral("mailboxReads"), count(f.Mail.MailboxReads)},
                       {QStringLiteral("mailboxReadErrors"), count(f.Mail.MailboxReadErrors)},
                       {QStringLiteral("timeouts"), count(e.OwnTimeouts + e.ClientTimeouts)},
                       {QStringLiteral("unavailable"), count(e.Unavailable)},
                       {QStringLiteral("restored"), count(e.Restored)}};
}

// Frame drops by reason, answers that matched no request, and the round-trip histogram in the same
// shape StatusJson uses, since both go through RoundTripJson.
QJsonObject lineJson(const TAgentFigures& f)
{
    return QJsonObject{{QStringLiteral("dropped"), QJsonObject{{QStringLiteral("crc"), count(f.Drops.Crc)},
                                                               {QStringLiteral("framing"), count(f.Drops.Framing)},
                                                               {QStringLiteral("length"), count(f.Drops.Length)}}},
                       {QStringLiteral("unmatched"), count(f.Engine.AnswersUnmatched)},
                       {QStringLiteral("roundTrip"), RoundTripJson(f.Engine.RoundTrip)}};
}

// spool is null when SpoolKnown is false, so the page can tell "not known" from zero.
// oldestSeconds is floored to whole seconds here (12.8 becomes 12), unlike in StatusJson.
QJsonObject mailJson(const TAgentFigures& f)
{
    QJsonObject o{{QStringLiteral("active"), f.MailActive}};
    o.insert(QStringLiteral("spool"), f.SpoolKnown ? QJsonValue(QJsonObject{{QStringLiteral("waiting"), qint64(f.Spool.Waiting)},
                                                                           {QStringLiteral("failed"), qint64(f.Spool.Failed)},
                                                                           {QStringLiteral("oldestSeconds"), std::floor(f.Spool.OldestSeconds)}})
                                                  : QJsonValue());
    return o;
}

// Each entry carries its number n, and the page sends the highest one back as `after` on its next
// poll. newest and reset come from the slice as LogAfter set them.
QJsonObject logJson(const TLogSlice& log)
{
    QJsonArray entries;
    for (const TLogLine& l : log.Lines)
        entries.append(QJsonObject{{QStringLiteral("n"), count(l.Number)},
                                   {QStringLiteral("stamp"), l.Stamp},
                                   {QStringLiteral("prefix"), l.Prefix},
                                   {QStringLiteral("text"), l.Text}});
    return QJsonObject{{QStringLiteral("newest"), count(log.Newest)},
                       {QStringLiteral("reset"), log.Reset},
                       {QStringLiteral("entries"), entries}};
}

}  // namespace

// A value outside the four enumerators falls past the switch and gets an empty text.
QString LinkStateText(const TAgentFigures& f)
{
    switch (f.Link) {
    case TLinkState::PortClosed: return QStringLiteral("Sériový port není otevřen");
    case TLinkState::Waiting: return QStringLiteral("Čekání na ústřednu");
    case TLinkState::Answering: return QStringLiteral("Ústředna odpovídá");
    case TLinkState::Unavailable: return QStringLiteral("Ústředna není dostupná");
    }
    return QString();
}

TLogSlice LogAfter(const EventLog& log, uint64_t after)
{
    TLogSlice slice;
    slice.Newest = log.Written();
    // A number beyond anything this log has written can only come from another run. The page is
    // told to reset, and it is served from the oldest entry held.
    if (after > slice.Newest) {
        slice.Reset = true;
        after = 0;
    }
    const qsizetype held = log.Entries().size();
    const uint64_t oldest = slice.Newest - static_cast<uint64_t>(held) + 1;  // number of entry 0
    const qsizetype from = after < oldest ? 0 : static_cast<qsizetype>(after - oldest + 1);
    slice.Lines.reserve(held - from);
    for (qsizetype i = from; i < held; ++i) {
        // PartsOf splits stored entry i into its stamp, prefix and text, and those are moved into
        // the line instead of copied.
        EventLog::Parts p = log.PartsOf(i);
        slice.Lines.append(TLogLine{oldest + static_cast<uint64_t>(i), std::move(p.Stamp), std::move(p.Prefix), std::move(p.Text)});
    }
    return slice;
}

// "instance" is the engine's start time in milliseconds, so it changes only when a new run starts.
// All sections are built from the same `f`, so they agree with one another.
QByteArray ConsoleStateJson(const TAgentFigures& f, const TLogSlice& log)
{
    const QJsonObject o{{QStringLiteral("instance"), static_cast<qint64>(f.Engine.StartedMs)},
                        {QStringLiteral("agentVersion"), f.AgentVersion},
                        {QStringLiteral("readAt"), dateTimeText(f.ReadAt)},
                        {QStringLiteral("link"), linkJson(f)},
                        {QStringLiteral("status"), f.StatusText},
                        {QStringLiteral("clients"), clientsJson(f)},
                        {QStringLiteral("figures"), figuresJson(f)},
                        {QStringLiteral("line"), lineJson(f)},
                        {QStringLiteral("mail"), mailJson(f)},
                        {QStringLiteral("log"), logJson(log)}};
    // Compact output leaves out all indentation and newlines, which keeps each polled reply small.
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

}  // namespace orvex
