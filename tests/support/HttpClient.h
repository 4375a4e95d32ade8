// A plain HTTP/1.1 client for tests: one request per connection, read by its Content-Length.
// It keeps the event loop running while it waits, so the server may live in the same process.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QSslCertificate>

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

struct HttpOptions {
    QList<QPair<QByteArray, QByteArray>> Headers;  // sent after Host
    // HTTPS: the server must prove itself with a certificate for "localhost" that these trust.
    bool Tls = false;
    QList<QSslCertificate> Trusted;
    QHostAddress Host = QHostAddress::LocalHost;
    QByteArray HostHeader;  // the Host header's value; empty: the address connected to
    QHostAddress From;      // the local address to connect from; null: any
    int TimeoutMs = 5000;
};
HttpReply HttpRequest(quint16 port, const QByteArray& method, const QByteArray& path, const HttpOptions& options);

// The value of an Authorization header for HTTP Basic authentication.
QByteArray BasicAuthorization(const QByteArray& user, const QByteArray& password);

}  // namespace orvex::test
