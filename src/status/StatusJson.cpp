/*
 * Builds the status JSON object. StatusJson groups the engine, gateway, mail and frame-drop
 * counters of one TAgentFigures into nested sections. RoundTripJson renders the latency histogram
 * and is shared with ConsoleState, so both documents describe round trips the same way. All
 * unsigned counters go through count() into qint64, the widest integer QJsonValue holds. The spool
 * section is null when the spool's state is unknown, and the log is a plain list of the last log
 * lines, without the numbering the console uses.
 */
#include "status/StatusJson.h"

#include "status/AgentFigures.h"

#include <QJsonArray>

namespace orvex {

namespace {

// QJsonValue takes qint64 but not uint64_t, so every counter is cast here.
QJsonValue count(uint64_t v) { return QJsonValue(static_cast<qint64>(v)); }

// Each key is the one-character kind from ReportedKinds, in that order, and its value is that
// kind's count as looked up by EngineCounters::Of.
QJsonObject perKind(const EngineCounters::PerKind& table)
{
    QJsonObject o;
    for (const char kind : ReportedKinds)
        o.insert(QString(QLatin1Char(kind)), count(EngineCounters::Of(table, kind)));
    return o;
}

}  // namespace

// One bucket per bound, each with the count AtMost(i) gives for it. No +Inf bucket is listed,
// because the top-level count already carries the total.
QJsonObject RoundTripJson(const LatencyHistogram& h)
{
    QJsonArray buckets;
    for (std::size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
        buckets.append(QJsonObject{{QStringLiteral("le"), LatencyHistogram::Bounds[i]}, {QStringLiteral("count"), count(h.AtMost(i))}});
    return QJsonObject{{QStringLiteral("count"), count(h.Count)},
                       {QStringLiteral("sumSeconds"), h.SumSeconds},
                       {QStringLiteral("buckets"), buckets}};
}

QJsonObject StatusJson(const TAgentFigures& f)
{
    const EngineCounters& e = f.Engine;
    const GatewayCounters& g = f.Gateway;
    QJsonObject o;
    o.insert(QStringLiteral("agentVersion"), f.AgentVersion);
    // An empty version becomes null, which tells "not yet known" apart from a version string.
    o.insert(QStringLiteral("exchangeVersion"), f.ExchangeVersion.isEmpty() ? QJsonValue() : QJsonValue(f.ExchangeVersion));
    o.insert(QStringLiteral("PortSettings"), f.PortSettings);
    o.insert(QStringLiteral("linkUp"), f.LinkUp);
    o.insert(QStringLiteral("CommState"), f.CommState);
    o.insert(QStringLiteral("queueDepth"), f.QueueDepth);
    o.insert(QStringLiteral("requestsSent"), perKind(e.RequestsSent));
    o.insert(QStringLiteral("answers"), perKind(e.Answers));
    o.insert(QStringLiteral("answersUnmatched"), count(e.AnswersUnmatched));
    // Own and client time-outs stay separate here, while the console's figures sum them.
    o.insert(QStringLiteral("timeouts"),
             QJsonObject{{QStringLiteral("own"), count(e.OwnTimeouts)}, {QStringLiteral("client"), count(e.ClientTimeouts)}});
    o.insert(QStringLiteral("exchangeUnavailable"), count(e.Unavailable));
    o.insert(QStringLiteral("exchangeRestored"), count(e.Restored));
    // The listening flag and the connected count describe now, while accepted and refused are
    // totals since start.
    o.insert(QStringLiteral("clients"), QJsonObject{{QStringLiteral("listening"), f.GatewayListening},
                                                    {QStringLiteral("connected"), f.ClientsConnected},
                                                    {QStringLiteral("accepted"), count(g.ClientsAccepted)},
                                                    {QStringLiteral("refused"), count(g.ClientsRefused)}});
    o.insert(QStringLiteral("clientRequests"), QJsonObject{{QStringLiteral("read"), count(g.Requests)},
                                                           {QStringLiteral("refused"), count(g.RequestsRefused)},
                                                           {QStringLiteral("exchange"), count(g.ByExchange)},
                                                           {QStringLiteral("cache"), count(g.ByCache)},
                                                           {QStringLiteral("snapshot"), count(g.BySnapshot)},
                                                           {QStringLiteral("accounting"), count(g.ByAccounting)},
                                                           {QStringLiteral("shared"), count(g.ByShared)}});
    o.insert(QStringLiteral("traps"), QJsonObject{{QStringLiteral("read"), count(e.TrapsRead)},
                                                  {QStringLiteral("mailed"), count(e.TrapsMailed)},
                                                  {QStringLiteral("refused"), count(e.TrapsRefused)}});
    o.insert(QStringLiteral("mailboxCounterWrites"),
             QJsonObject{{QStringLiteral("confirmed"), count(e.MailboxWrites)}, {QStringLiteral("errors"), count(e.MailboxWriteErrors)}});
    o.insert(QStringLiteral("accounting"), QJsonObject{{QStringLiteral("lines"), count(e.UctLines)},
                                                       {QStringLiteral("appendFailures"), count(e.UctAppendFailures)}});
    o.insert(QStringLiteral("mail"), QJsonObject{{QStringLiteral("libraryActive"), f.MailActive},
                                                 {QStringLiteral("mailboxReads"), count(f.Mail.MailboxReads)},
                                                 {QStringLiteral("mailboxReadErrors"), count(f.Mail.MailboxReadErrors)},
                                                 {QStringLiteral("statusMails"), count(f.Mail.StatusMails)},
                                                 {QStringLiteral("statusMailsRefused"), count(f.Mail.StatusMailsRefused)}});
    o.insert(QStringLiteral("framesDropped"), QJsonObject{{QStringLiteral("crc"), count(f.Drops.Crc)},
                                                          {QStringLiteral("framing"), count(f.Drops.Framing)},
                                                          {QStringLiteral("length"), count(f.Drops.Length)}});
    o.insert(QStringLiteral("roundTrip"), RoundTripJson(e.RoundTrip));
    // null when SpoolKnown is false. Unlike the console's mail section, oldestSeconds keeps its
    // fraction here.
    o.insert(QStringLiteral("mailSpool"), f.SpoolKnown ? QJsonValue(QJsonObject{{QStringLiteral("waiting"), qint64(f.Spool.Waiting)},
                                                                               {QStringLiteral("failed"), qint64(f.Spool.Failed)},
                                                                               {QStringLiteral("oldestSeconds"), f.Spool.OldestSeconds}})
                                                      : QJsonValue());
    // Milliseconds since the epoch become seconds as a double, so 1700000000123 becomes
    // 1700000000.123.
    o.insert(QStringLiteral("processStartTimeSeconds"), static_cast<double>(e.StartedMs) / 1000.0);
    // LastLogLines go out as plain strings, with no entry numbers and no stamp split.
    o.insert(QStringLiteral("log"), QJsonArray::fromStringList(f.LastLogLines));
    return o;
}

}  // namespace orvex
