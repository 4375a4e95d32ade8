// A plain HTTP/1.1 client for tests: one request per connection, read by its Content-Length.
// It keeps the event loop running while it waits, so the server may live in the same process.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

namespace orvex::test {

struct HttpReply {
    int Status = 0;          // 0: no complete answer arrived
    QList<QPair<QByteArray, QByteArray>> Headers;
    QByteArray Body;
    QByteArray Header(const QByteArray& name) const;  // first value, names compared without case
};

HttpReply HttpRequest(quint16 port, const QByteArray& method, const QByteArray& path,
                      const QHostAddress& host = QHostAddress::LocalHost, int timeoutMs = 5000);
inline HttpReply HttpGet(quint16 port, const QByteArray& path) { return HttpRequest(port, "GET", path); }

}  // namespace orvex::test
