// Which peers the TCP server serves and where it listens: address literals, CIDR networks
// and the allow-list built from them. Pure code: no sockets, the time comes in as an argument.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

namespace orvex {

// One address (a network with a full prefix) or a network of the allow-list.
struct TAddressRule {
    QHostAddress Network;
    int Prefix = 0;
};

struct TAllowList {
    QList<TAddressRule> Rules;
    QStringList Malformed;  // entries that are neither an address nor a network, as written
    // No valid entry was given: every client is served.
    bool ServesEveryone() const { return Rules.isEmpty() && Malformed.isEmpty(); }
};

// An address literal in its plain form only: IPv4 as four decimal parts without leading
// zeros (no "127.1", no octal "010.0.0.1"), IPv6 as Qt reads it. False for anything else.
bool ParseAddressLiteral(const QString& text, QHostAddress* address);

// "[Set] IPAddress": empty (after trimming) listens on every interface; otherwise a literal.
bool ParseListenAddress(const QString& text, QHostAddress* address);

// A comma-separated list of addresses and CIDR networks ("10.0.0.0/8", "fd00::/8").
// Blank entries are skipped; malformed ones are reported and the others still apply.
TAllowList ParseAllowList(const QString& text);

// An IPv4-mapped IPv6 address ("::ffff:10.1.2.3") as its IPv4 form; others unchanged.
QHostAddress CanonicalAddress(const QHostAddress& address);

// True when the list serves everyone or the peer lies in one of its rules. A list whose
// every entry was malformed serves no one: the operator meant to restrict.
bool IsAllowed(const TAllowList& list, const QHostAddress& peer);

// At most one log line per address per interval, so that a scan cannot flood the log.
class TRefusalLogLimiter {
public:
    static constexpr double DefaultIntervalDays = 60 * 1.157407e-05;  // one minute
    static constexpr int MaxRemembered = 1024;

    explicit TRefusalLogLimiter(double intervalDays = DefaultIntervalDays) : Interval(intervalDays) {}
    // True when a line for this address is due at `now` (days); remembers that it was written.
    bool ShouldLog(const QString& address, double now);

private:
    double Interval;
    QHash<QString, double> LastLogged;
};

}  // namespace orvex
