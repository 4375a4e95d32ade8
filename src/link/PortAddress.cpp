#include "link/PortAddress.h"

namespace orvex {

namespace {
constexpr QLatin1StringView TcpScheme("tcp://");
constexpr QLatin1StringView Rfc2217Scheme("rfc2217://");

// Example "[::1]:4001:9600": close 4 gives Host "::1" and hostEnd 5, and portStart 6 gives portEnd
// 10. So Target ends at "4001", Settings is "9600" and the port is 4001.
void readNetwork(const QString& rest, const QString& scheme, PortAddress& a)
{
    qsizetype hostEnd = 0;  // index of the ':' before the port number
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            a.Error = QStringLiteral("chybí ']' za adresou IPv6");
            a.Target = scheme + rest;
            return;
        }
        a.Host = rest.mid(1, close - 1);
        hostEnd = close + 1;
        // A bare "[::1]" passes this check but fails later: hostEnd equals the size, so there is
        // no port text and the port error is set.
        if (hostEnd < rest.size() && rest[hostEnd] != QLatin1Char(':')) {
            a.Error = QStringLiteral("za adresou IPv6 musí následovat ':' a číslo portu");
            a.Target = scheme + rest;
            return;
        }
    } else {
        hostEnd = rest.indexOf(QLatin1Char(':'));
        if (hostEnd < 0)
            hostEnd = rest.size();
        a.Host = rest.left(hostEnd);
    }
    const qsizetype portStart = hostEnd + 1;
    // portStart is one past the end when no ':' follows the host, and then no search is made.
    qsizetype portEnd = portStart <= rest.size() ? rest.indexOf(QLatin1Char(':'), portStart) : -1;
    if (portEnd < 0)
        portEnd = rest.size();
    // Target and Settings are filled in before the host and port are checked, so they are set even
    // when Error is.
    a.Target = scheme + rest.left(portEnd);
    if (portEnd < rest.size()) {
        a.HasSettings = true;
        a.Settings = rest.mid(portEnd + 1);
    }
    if (a.Host.trimmed().isEmpty()) {
        a.Error = QStringLiteral("chybí jméno nebo adresa převodníku");
        return;
    }
    bool ok = false;
    const uint port = portStart <= rest.size() ? rest.mid(portStart, portEnd - portStart).toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535) {
        a.Error = QStringLiteral("chybí platné číslo portu TCP (1 až 65535)");
        return;
    }
    a.TcpPort = static_cast<quint16>(port);
}
}  // namespace

std::optional<PortAddress> ParsePortAddress(const QString& portString)
{
    PortAddress a;
    if (portString.startsWith(TcpScheme, Qt::CaseInsensitive)) {
        a.Kind = PortKind::RawTcp;
        // The scheme is passed as the caller wrote it, so Target keeps the caller's casing.
        readNetwork(portString.mid(TcpScheme.size()), portString.left(TcpScheme.size()), a);
        return a;
    }
    if (portString.startsWith(Rfc2217Scheme, Qt::CaseInsensitive)) {
        a.Kind = PortKind::Rfc2217;
        readNetwork(portString.mid(Rfc2217Scheme.size()), portString.left(Rfc2217Scheme.size()), a);
        return a;
    }
    const qsizetype colon = portString.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    // Only Target is trimmed; Settings keeps its spaces.
    a.Target = portString.left(colon).trimmed();
    a.Settings = portString.mid(colon + 1);
    a.HasSettings = true;
    return a;
}

}  // namespace orvex
