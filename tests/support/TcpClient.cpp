/*
 * Wraps a QTcpSocket with blocking waits, so a test can talk to the agent without running an event
 * loop of its own.
 */
#include "TcpClient.h"

#include <QElapsedTimer>

namespace orvex::test {

bool TcpClient::Connect(quint16 port, int timeoutMs)
{
    S.connectToHost(QStringLiteral("127.0.0.1"), port);
    return S.waitForConnected(timeoutMs);
}

void TcpClient::Send(const QByteArray& bytes)
{
    S.write(bytes);
    S.waitForBytesWritten(1000);
}

QByteArray TcpClient::Receive(int timeoutMs, int quietMs)
{
    QByteArray got = S.readAll();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        // Before the first byte the wait is the rest of timeoutMs; after it the wait is quietMs,
        // so that much silence ends the read. qMax keeps each wait at least 1 ms. With nothing
        // received yet, a connected socket keeps waiting, and a socket no longer connected stops
        // the loop.
        const int wait = got.isEmpty() ? int(timeoutMs - t.elapsed()) : quietMs;
        if (!S.waitForReadyRead(qMax(1, wait))) {
            if (!got.isEmpty() || S.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        got += S.readAll();
    }
    return got;
}

qint64 TcpClient::TimedRead(const QByteArray& request, QByteArray* answer)
{
    QElapsedTimer t;
    t.start();
    Send(request);
    QByteArray got;
    // Timing stops once the received bytes outnumber the request's. For example, a 4-byte request
    // is timed until at least 5 bytes are in.
    while (got.size() <= request.size() && t.elapsed() < 5000 && S.waitForReadyRead(5000))
        got += S.readAll();
    const qint64 us = t.nsecsElapsed() / 1000;
    S.waitForReadyRead(30);  // the rest of an answer that came in parts
    *answer = got + S.readAll();
    return us;
}

void TcpClient::Close()
{
    S.disconnectFromHost();
    if (S.state() != QAbstractSocket::UnconnectedState)
        S.waitForDisconnected(1000);
}

}  // namespace orvex::test
