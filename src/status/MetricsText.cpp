/*
 * Renders the agent's figures as Prometheus text. MetricsText calls one MetricsWriter method per
 * family in a fixed order, and each method appends HELP and TYPE lines followed by that family's
 * samples to a single QByteArray. Each family header is written once, directly before its own
 * samples, as the format requires. The spool families are emitted only when the spool's state is
 * known. The process start time is written by hand, because it needs a fractional value.
 */
#include "status/MetricsText.h"

#include "status/AgentFigures.h"

#include <initializer_list>
#include <utility>

namespace orvex {

namespace {

class MetricsWriter {
public:
    // Help text is written as it is, so it must never contain a backslash or a newline, which the
    // format would need escaped.
    void Family(const char* name, const char* type, const char* help)
    {
        Out += QByteArrayLiteral("# HELP ") + name + ' ' + help + '\n';
        Out += QByteArrayLiteral("# TYPE ") + name + ' ' + type + '\n';
    }
    // For example, Sample("x", "5", "kind=\"a\"") appends the line x{kind="a"} 5. Without labels,
    // the braces are left out.
    void Sample(const char* name, const QByteArray& value, const QByteArray& labels = QByteArray())
    {
        Out += name;
        if (!labels.isEmpty())
            Out += '{' + labels + '}';
        Out += ' ' + value + '\n';
    }
    // The value is written as an unsigned 64-bit integer, so the counter's full range survives.
    void Counter(const char* name, const char* help, uint64_t value)
    {
        Family(name, "counter", help);
        Sample(name, QByteArray::number(static_cast<qulonglong>(value)));
    }
    void Gauge(const char* name, const char* help, qint64 value)
    {
        Family(name, "gauge", help);
        Sample(name, QByteArray::number(value));
    }
    // One counter family with a label; the label values are fixed words, nothing to escape.
    void LabelledCounter(const char* name, const char* help, const char* label,
                         std::initializer_list<std::pair<const char*, uint64_t>> values)
    {
        // A single HELP/TYPE pair is written, followed by one sample per pair in list order, all
        // under the same name.
        Family(name, "counter", help);
        for (const auto& [word, value] : values)
            Sample(name, QByteArray::number(static_cast<qulonglong>(value)),
                   QByteArray(label) + "=\"" + word + '"');
    }
    // The buckets cumulative, each with its upper bound as le, then +Inf, the sum and the count.
    void Histogram(const char* name, const char* help, const LatencyHistogram& h)
    {
        // AtMost(i) is read as the running count up to bound i. Bounds are printed with 'g' and 6
        // significant digits, so 0.25 becomes le="0.25" and 1 becomes le="1". The +Inf bucket and
        // _count both carry h.Count, so the last bucket always equals the count, as the format
        // requires.
        Family(name, "histogram", help);
        const QByteArray bucket = QByteArray(name) + "_bucket";
        for (std::size_t i = 0; i < LatencyHistogram::Bounds.size(); ++i)
            Sample(bucket.constData(), QByteArray::number(static_cast<qulonglong>(h.AtMost(i))),
                   "le=\"" + QByteArray::number(LatencyHistogram::Bounds[i], 'g', 6) + '"');
        Sample(bucket.constData(), QByteArray::number(static_cast<qulonglong>(h.Count)), "le=\"+Inf\"");
        Sample((QByteArray(name) + "_sum").constData(), QByteArray::number(h.SumSeconds, 'f', 6));
        Sample((QByteArray(name) + "_count").constData(), QByteArray::number(static_cast<qulonglong>(h.Count)));
    }
    // Three decimals give millisecond resolution.
    void Seconds(const char* name, const char* help, double value)
    {
        Family(name, "gauge", help);
        Sample(name, QByteArray::number(value, 'f', 3));
    }
    // One sample per entry of ReportedKinds, labelled with that single character.
    // EngineCounters::Of picks the entry's count out of the table.
    void PerKind(const char* name, const char* help, const EngineCounters::PerKind& table)
    {
        Family(name, "counter", help);
        for (const char kind : ReportedKinds)
            Sample(name, QByteArray::number(static_cast<qulonglong>(EngineCounters::Of(table, kind))),
                   QByteArrayLiteral("kind=\"") + kind + '"');
    }
    // The text built so far. MetricsText returns it once every family has been written.
    QByteArray Out;
};

}  // namespace

QByteArray MetricsText(const TAgentFigures& f)
{
    const EngineCounters& e = f.Engine;
    const GatewayCounters& g = f.Gateway;
    MetricsWriter w;
    // Reserving up front spares most reallocations while the text is built. The array still grows
    // if the text outgrows it.
    w.Out.reserve(8192);
    // LinkUp is written as 1 or 0 because a gauge has to be numeric.
    w.Gauge("orvex_link_up", "1 when the exchange answers and is not declared unavailable, else 0.", f.LinkUp ? 1 : 0);
    w.Gauge("orvex_comm_state", "State of the engine's tick: 0 ready, 1 own request waiting, 2 pause after the exchange was declared unavailable, 20 client request waiting.",
            f.CommState);
    w.Gauge("orvex_queue_depth", "Requests waiting for the serial line.", f.QueueDepth);
    w.PerKind("orvex_requests_sent_total", "Requests written to the exchange, by request kind.", e.RequestsSent);
    w.PerKind("orvex_answers_total", "Answers of the exchange matched to a request, by request kind.", e.Answers);
    w.Counter("orvex_answers_unmatched_total", "Frames of the exchange whose sequence byte matched no request.",
              e.AnswersUnmatched);
    w.LabelledCounter("orvex_answer_timeouts_total", "Requests the exchange did not answer in time.", "request",
                      {{"own", e.OwnTimeouts}, {"client", e.ClientTimeouts}});
    // This counts declarations, not outages. A failed retry adds one again while the link is still
    // down.
    w.Counter("orvex_exchange_unavailable_total", "Times the exchange was declared unavailable: each pause after a run of MaxError time-outs, also at each failed retry.", e.Unavailable);
    w.Counter("orvex_exchange_restored_total", "Times the exchange answered again after a retry.", e.Restored);
    w.Gauge("orvex_client_port_listening", "1 when the TCP server for client programs listens, else 0.",
            f.GatewayListening ? 1 : 0);
    w.Gauge("orvex_clients_connected", "TCP clients connected now.", f.ClientsConnected);
    w.Counter("orvex_clients_accepted_total", "TCP client connections served.", g.ClientsAccepted);
    w.Counter("orvex_clients_refused_total", "TCP connections closed because the peer is not in AllowedClients.",
              g.ClientsRefused);
    w.Counter("orvex_client_requests_read_total", "Requests read from TCP clients.", g.Requests);
    w.Counter("orvex_client_requests_refused_total",
              "Requests of ReadOnlyClients peers refused because they would change something.", g.RequestsRefused);
    w.LabelledCounter("orvex_client_requests_total", "TCP client requests answered, by what answered them.", "answered_by",
                      {{"exchange", g.ByExchange}, {"cache", g.ByCache}, {"snapshot", g.BySnapshot},
                       {"accounting", g.ByAccounting}, {"shared", g.ByShared}});
    w.Counter("orvex_traps_read_total", "TRAP records read from the exchange.", e.TrapsRead);
    w.Counter("orvex_traps_mailed_total", "TRAPs the mail library accepted.", e.TrapsMailed);
    w.Counter("orvex_traps_refused_total", "TRAPs the mail library refused; they stay in the exchange.", e.TrapsRefused);
    w.Counter("orvex_mailbox_updates_total", "Mailbox-counter writes the exchange confirmed.", e.MailboxWrites);
    w.Counter("orvex_mailbox_update_errors_total", "Mailbox-counter writes the exchange answered with an error.",
              e.MailboxWriteErrors);
    w.Counter("orvex_accounting_lines_total", "Call-accounting lines with data fetched from the exchange.", e.UctLines);
    w.Counter("orvex_accounting_append_failures_total", "Accounting lines that could not be appended to the file.",
              e.UctAppendFailures);
    w.Gauge("orvex_mail_library_active", "1 when the mail library is loaded and initialised, else 0.", f.MailActive ? 1 : 0);
    w.Counter("orvex_mailbox_reads_total", "Mailbox changes read from the mail library.", f.Mail.MailboxReads);
    w.Counter("orvex_mailbox_read_errors_total", "Mailbox reads the mail library failed.", f.Mail.MailboxReadErrors);
    w.LabelledCounter("orvex_status_mails_total", "Link lost and restored mails, by the mail library's answer.", "result",
                      {{"accepted", f.Mail.StatusMails}, {"refused", f.Mail.StatusMailsRefused}});
    w.LabelledCounter("orvex_frames_dropped_total",
                      "Frames from the exchange the serial reader dropped: CRC mismatch, broken escape or framing, length over the limit.",
                      "reason", {{"crc", f.Drops.Crc}, {"framing", f.Drops.Framing}, {"length", f.Drops.Length}});
    w.Histogram("orvex_round_trip_seconds",
                "Time from writing a request to the exchange to the arrival of its matched answer, in seconds.",
                e.RoundTrip);
    // When the spool is unknown, its families are left out entirely rather than reported as zero,
    // so a missing value cannot read as an empty spool.
    if (f.SpoolKnown) {
        w.Gauge("orvex_mail_spool_waiting", "Mails in the mail library's spool waiting for the SMTP server.", f.Spool.Waiting);
        w.Gauge("orvex_mail_spool_failed", "Mails the mail library set aside in failed/ for the operator.", f.Spool.Failed);
        w.Seconds("orvex_mail_spool_oldest_seconds", "Age of the oldest mail waiting in the spool, in seconds; 0 when none waits.",
                  f.Spool.OldestSeconds);
    }
    // This is written with Family and Sample instead of Gauge, because Gauge takes qint64 and
    // would drop the milliseconds. For example, 1700000000123 ms becomes 1700000000.123.
    w.Family("orvex_process_start_time_seconds", "gauge", "Start time of the agent since the Unix epoch, in seconds.");
    w.Sample("orvex_process_start_time_seconds", QByteArray::number(static_cast<double>(e.StartedMs) / 1000.0, 'f', 3));
    return w.Out;
}

}  // namespace orvex
