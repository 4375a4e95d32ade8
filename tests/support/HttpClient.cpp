/*
 * Sends one HTTP/1.1 request over a socket and reads the reply until it is complete by its
 * Content-Length, the connection closes, or the time runs out. The overload taking a host and
 * timeout only packs them into HttpOptions for the options overload, which does the work. Waiting
 * uses QTest's waits, so the event loop keeps running and an in-process server can answer.
 */
#include "HttpClient.h"

#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

namespace orvex::test {

QByteArray HttpReply::Header(const QByteArray& name) const
{
    // Only the first matching header counts, compared without case; an absent header gives an
    // empty array.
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
    // Lines are split on '\n' alone, so each keeps its '\r' until trimmed; for "HTTP/1.1 200 OK"
    // the second blank-separated word, 200, becomes the status.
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
    // Without a numeric Content-Length the reply never counts as complete. With "Content-Length:
    // 5" and 3 body bytes it waits for more, and *reply is left untouched, so Status stays 0.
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
    HttpOptions o;
    o.Host = host;
    o.TimeoutMs = timeoutMs;
    return HttpRequest(port, method, path, o);
}

QByteArray BasicAuthorization(const QByteArray& user, const QByteArray& password)
{
    return "Basic " + (user + ':' + password).toBase64();
}

HttpReply HttpRequest(quint16 port, const QByteArray& method, const QByteArray& path, const HttpOptions& options)
{
    const QHostAddress& host = options.Host;
    const int timeoutMs = options.TimeoutMs;
    QSslSocket s;
    HttpReply reply;
    // A failed bind returns the empty reply with Status 0.
    if (!options.From.isNull() && !s.bind(options.From, 0))
        return reply;
    if (options.Tls) {
        QSslConfiguration c = s.sslConfiguration();
        c.setCaCertificates(options.Trusted);
        s.setSslConfiguration(c);
        // The certificate is checked against "localhost" whatever address is dialled.
        s.connectToHostEncrypted(host.toString(), port, QStringLiteral("localhost"));
    } else {
        s.connectToHost(host, port);
    }
    // The server may live in this process: wait with its event loop running.
    const auto ready = [&s, &options] {
        // An unconnected state also ends the wait, so a refused connection returns at once instead
        // of after the whole timeout.
        return (options.Tls ? s.isEncrypted() : s.state() == QAbstractSocket::ConnectedState)
               || s.state() == QAbstractSocket::UnconnectedState;
    };
    if (!QTest::qWaitFor(ready, timeoutMs) || s.state() != QAbstractSocket::ConnectedState)
        return reply;
    const QByteArray hostHeader = options.HostHeader.isEmpty() ? host.toString().toLatin1() : options.HostHeader;
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
    for (const auto& h : options.Headers)
        head += h.first + ": " + h.second + "\r\n";
    s.write(head + "Connection: close\r\n\r\n");
    QByteArray data;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QTest::qWait(2);
        data += s.readAll();
        if (parseReply(data, &reply) || s.state() == QAbstractSocket::UnconnectedState)
            break;
    }
    // A last read catches bytes that came with the close; if they still do not complete the reply,
    // Status stays 0.
    data += s.readAll();
    parseReply(data, &reply);
    return reply;
}

}  // namespace orvex::test
