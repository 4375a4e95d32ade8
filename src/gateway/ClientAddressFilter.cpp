#include "gateway/ClientAddressFilter.h"

#include <QRegularExpression>

namespace orvex {

namespace {

// ::ffff:a.b.c.d, read from the bytes: Qt's own conversion also takes "::" for 0.0.0.0.
bool isV4Mapped(const QHostAddress& address, quint32* v4)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    const Q_IPV6ADDR b = address.toIPv6Address();
    // Bytes 0 to 9 zero and 10 to 11 0xff is the ::ffff:0:0/96 layout; "::" and "::1" fail here
    // and stay IPv6.
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0)
            return false;
    if (b[10] != 0xff || b[11] != 0xff)
        return false;
    *v4 = (quint32(b[12]) << 24) | (quint32(b[13]) << 16) | (quint32(b[14]) << 8) | quint32(b[15]);
    return true;
}

bool isPlainIPv4(const QString& text)
{
    // Each part is 0 to 255 with no leading zero: "[1-9]?[0-9]" takes 0 to 99, so "010" fails.
    static const QRegularExpression re(QStringLiteral(
        "^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}$"));
    return re.match(text).hasMatch();
}

// A prefix length written in decimal digits, within the address family's width.
bool parsePrefix(const QString& text, int width, int* prefix)
{
    // At most three digits keeps toInt from overflowing and rejects signs and blanks; "33" against
    // width 32 then fails the range check.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
    if (!digits.match(text).hasMatch())
        return false;
    *prefix = text.toInt();
    return *prefix <= width;
}

bool parseRule(const QString& entry, TAddressRule* rule)
{
    const int slash = entry.indexOf(QLatin1Char('/'));
    QHostAddress address;
    if (!ParseAddressLiteral(slash < 0 ? entry : entry.left(slash), &address))
        return false;
    const int width = address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    // Without a slash the rule is a single host, at full width.
    int prefix = width;
    if (slash >= 0 && !parsePrefix(entry.mid(slash + 1), width, &prefix))
        return false;
    // An IPv4-mapped network is kept as the IPv4 network it covers, where peers are matched.
    quint32 v4 = 0;
    if (prefix >= 96 && isV4Mapped(address, &v4)) {
        address = QHostAddress(v4);
        prefix -= 96;
    }
    // Host bits written into a network ("10.1.2.3/8") do not matter: matching masks both sides.
    rule->Network = address;
    rule->Prefix = prefix;
    return true;
}

}  // namespace

bool ParseAddressLiteral(const QString& text, QHostAddress* address)
{
    QHostAddress a;
    // A colon means IPv6; the protocol check rejects any other family that setAddress could yield.
    if (text.contains(QLatin1Char(':'))) {
        if (!a.setAddress(text) || a.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else if (!isPlainIPv4(text) || !a.setAddress(text)) {
        return false;
    }
    *address = a;
    return true;
}

bool ParseListenAddress(const QString& text, QHostAddress* address)
{
    const QString t = text.trimmed();
    if (t.isEmpty()) {
        *address = QHostAddress(QHostAddress::Any);
        return true;
    }
    return ParseAddressLiteral(t, address);
}

TAllowList ParseAllowList(const QString& text)
{
    TAllowList list;
    for (const QString& raw : text.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        TAddressRule rule;
        // A malformed entry is kept, trimmed, for reporting, and it alone makes ServesEveryone
        // false.
        if (parseRule(entry, &rule))
            list.Rules.append(rule);
        else
            list.Malformed.append(entry);
    }
    return list;
}

QHostAddress CanonicalAddress(const QHostAddress& address)
{
    quint32 v4 = 0;
    return isV4Mapped(address, &v4) ? QHostAddress(v4) : address;
}

bool IsAllowed(const TAllowList& list, const QHostAddress& peer)
{
    if (list.ServesEveryone())
        return true;
    const QHostAddress p = CanonicalAddress(peer);
    // An IPv4 rule never matches an IPv6 peer; isInSubnet masks both sides with the prefix.
    for (const TAddressRule& r : list.Rules)
        if (r.Network.protocol() == p.protocol() && p.isInSubnet(r.Network, r.Prefix))
            return true;
    return false;
}

bool TRefusalLogLimiter::ShouldLog(const QString& address, double now)
{
    // A suppressed line does not refresh the time, so the interval counts from the last line
    // logged.
    const auto it = LastLogged.constFind(address);
    if (it != LastLogged.constEnd() && now - it.value() < Interval)
        return false;
    if (LastLogged.size() >= MaxRemembered) {
        // Forget addresses whose minute has passed; a scan of many addresses keeps this bounded.
        for (auto i = LastLogged.begin(); i != LastLogged.end();)
            i = now - i.value() >= Interval ? LastLogged.erase(i) : std::next(i);
        // Still full after pruning, e.g. 1024 addresses refused within one minute: the next new
        // address is neither logged nor remembered until entries age out.
        if (LastLogged.size() >= MaxRemembered)
            return false;
    }
    // For a known address whose interval has passed, this overwrites its time.
    LastLogged.insert(address, now);
    return true;
}

}  // namespace orvex
