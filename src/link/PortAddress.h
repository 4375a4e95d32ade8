// What a port string names: a serial device ("DEVICE:SETTINGS"), a raw TCP connection to a
// serial device server ("tcp://HOST:PORT") or Telnet with COM port control
// ("rfc2217://HOST:PORT:SETTINGS"). HOST is a name, an IPv4 address or an IPv6 address in
// brackets. Pure code.
#pragma once

#include <QString>
#include <optional>

namespace orvex {

enum class PortKind { Device, RawTcp, Rfc2217 };

struct PortAddress {
    PortKind Kind = PortKind::Device;
    // The part before the line settings: the device name, or the whole "tcp://HOST:PORT".
    QString Target;
    QString Host;  // network forms: IPv6 without its brackets
    quint16 TcpPort = 0;
    QString Settings;  // what follows Target's ':' (empty when nothing does)
    bool HasSettings = false;
    // A network form that cannot be connected to, in the log's words; empty when usable.
    QString Error;

    bool IsNetwork() const { return Kind != PortKind::Device; }
};

// Nothing for a device form without ':' (such a string changes nothing). A device form
// splits at its first ':'.
std::optional<PortAddress> ParsePortAddress(const QString& portString);

}  // namespace orvex
