// What the benchmarks that start the agent and the simulator share.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <algorithm>
#include <vector>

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

// Of samples sorted ascending (not empty): the one below which this share of them lies,
// 0.5 for the median, 0.99 for the 99th percentile.
template <typename T>
double percentile(const std::vector<T>& sorted, double share)
{
    const auto i = static_cast<std::size_t>(static_cast<double>(sorted.size()) * share);
    return static_cast<double>(sorted[std::min(sorted.size() - 1, i)]);
}

}  // namespace orvex::bench
