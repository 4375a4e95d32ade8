#include "HttpClient.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>

namespace orvex::test {

QByteArray HttpReply::Header(const QByteArray& name) const
{
    for (const auto& h : Headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

namespace {

// Parses what has arrived; true once the head and the whole body are there.
bool parseReply(const QByteArray& data, HttpReply* reply)
{
    const int headEnd = static_cast<int>(data.indexOf("\r\n\r\n"));
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    HttpReply r;
    r.Status = statusLine.value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = static_cast<int>(lines[i].indexOf(':'));
        if (colon > 0)
            r.Headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    bool ok = false;
    const int length = r.Header("Content-Length").toInt(&ok);
    const QByteArray body = data.mid(headEnd + 4);
    if (!ok || body.size() < length)
        return false;
    r.Body = body.left(length);
    *reply = r;
    return true;
}

}  // namespace

HttpReply HttpRequest(quint16 port, const QByteArray& method, const QByteArray& path, const QHostAddress& host,
                      int timeoutMs)
{
    QTcpSocket s;
    s.connectToHost(host, port);
    HttpReply reply;
    // The server may live in this process: wait with its event loop running.
    if (!QTest::qWaitFor([&s] { return s.state() == QAbstractSocket::ConnectedState || s.state() == QAbstractSocket::UnconnectedState; },
                         timeoutMs)
        || s.state() != QAbstractSocket::ConnectedState)
        return reply;
    s.write(method + ' ' + path + " HTTP/1.1\r\nHost: " + host.toString().toLatin1() + "\r\nConnection: close\r\n\r\n");
    QByteArray data;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QTest::qWait(2);
        data += s.readAll();
        if (parseReply(data, &reply) || s.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    data += s.readAll();
    parseReply(data, &reply);
    return reply;
}

}  // namespace orvex::test
