// Debian's ser2net in front of a serial device (the simulator's pseudo-terminal), started
// by a test on two loopback ports: one raw TCP accepter and one Telnet accepter with COM
// port control. It opens the device when a client connects.
#pragma once

#include "Processes.h"

#include <QTemporaryDir>

namespace orvex::test {

class Ser2net : public LineProcess {
public:
    // Starts (again, with the same ports after a stop) and waits until both ports listen.
    bool Start(const QString& device);
    // SIGKILL, as a server that dies or a box that loses power.
    bool Kill();
    quint16 RawPort = FreePort();
    quint16 TelnetPort = FreePort();
    // The agent's port strings for the two accepters (settings after the address, if any).
    QString TcpPortString() const;
    QString Rfc2217PortString(const QString& settings = QStringLiteral("19200,N,8,1")) const;

private:
    QTemporaryDir Dir;
};

// Whether something listens on a loopback TCP port (tried by binding it, not by connecting).
bool Listening(quint16 port);

}  // namespace orvex::test
