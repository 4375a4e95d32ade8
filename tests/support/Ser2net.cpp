/*
 * Runs ser2net as a child process from a YAML file written into the temporary directory. The file
 * defines a raw TCP accepter and an RFC 2217 Telnet accepter, both on loopback and both connected
 * to the given device at 19200 8N1. Start then waits until both ports are bound.
 */
#include "Ser2net.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>

namespace orvex::test {

// Binding fails when something already holds the port, so a failed listen counts as listening; the
// probe socket is released when it goes out of scope.
bool Listening(quint16 port)
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, port);
}

bool Ser2net::Start(const QString& device)
{
    // The two ports come from separate FreePort calls, which may return the same number.
    while (TelnetPort == RawPort)
        TelnetPort = FreePort();
    const QString config = Dir.filePath("ser2net.yaml");
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // %1 is the raw port, %2 the Telnet port and %3 the device; kickolduser lets a new client
    // replace the one already connected.
    const QString text = QStringLiteral(R"(%YAML 1.1
---
connection: &raw
  accepter: tcp,127.0.0.1,%1
  connector: serialdev,%3,19200n81,local
  options:
    kickolduser: true
connection: &rfc2217
  accepter: telnet(rfc2217),tcp,127.0.0.1,%2
  connector: serialdev,%3,19200n81,local
  options:
    kickolduser: true
)")
                             .arg(RawPort)
                             .arg(TelnetPort)
                             .arg(device);
    f.write(text.toUtf8());
    f.close();
    if (!LineProcess::Start(QStringLiteral("/usr/sbin/ser2net"),
                            {"-n", "-u", "-c", config, "-P", Dir.filePath("ser2net.pid")}))
        return false;
    QElapsedTimer t;
    t.start();
    // Polls both ports every 50 ms for up to 5 s while collecting ser2net's output; on timeout
    // that output is printed before returning false.
    while (t.elapsed() < 5000) {
        if (Listening(RawPort) && Listening(TelnetPort))
            return true;
        Pump(50);
    }
    ShowOutput("ser2net", *this);
    return false;
}

bool Ser2net::Kill()
{
    Process().kill();
    return Process().waitForFinished(5000);
}

QString Ser2net::TcpPortString() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(RawPort); }

QString Ser2net::Rfc2217PortString(const QString& settings) const
{
    return QStringLiteral("rfc2217://127.0.0.1:%1:%2").arg(TelnetPort).arg(settings);
}

}  // namespace orvex::test
