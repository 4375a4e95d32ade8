// What the benchmarks that start the agent and the simulator share.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTcpServer>

namespace orvex::bench {

// The rest of the first output line of p that starts with prefix, or empty after timeoutMs.
inline QString readLineStartingWith(QProcess& p, const QByteArray& prefix, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (p.canReadLine()) {
            const QByteArray line = p.readLine().trimmed();
            if (line.startsWith(prefix))
                return QString::fromUtf8(line.mid(prefix.size()));
            continue;
        }
        p.waitForReadyRead(100);
    }
    return {};
}

// A TCP port free on the loopback interface just now.
inline quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

}  // namespace orvex::bench
