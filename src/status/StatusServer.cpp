#include "status/StatusServer.h"

#include "base/Clock.h"
#include "gateway/AcceptConnection.h"
#include "status/ConsoleRoutes.h"
#include "status/GuardedSslServer.h"
#include "status/MetricsText.h"
#include "status/StatusJson.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

namespace orvex {

TGuardedTcpServer::TGuardedTcpServer(const TStatusLimits& limits, QObject* parent) : QTcpServer(parent), Limits(limits) {}

QTcpSocket* TGuardedTcpServer::makeSocket() { return new QTcpSocket(this); }

void TGuardedTcpServer::admit(QTcpSocket* socket) { addPendingConnection(socket); }

void TGuardedTcpServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = makeSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        CloseDescriptor(descriptor);
        return;
    }
    if (Open >= Limits.MaxConnections) {
        ++Refused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++Open;
    connect(socket, &QObject::destroyed, this, [this] { --Open; });
    socket->setReadBufferSize(Limits.MaxRequestBytes);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(Limits.IdleTimeoutMs);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QIODevice::readyRead, idle, qOverload<>(&QTimer::start));
    connect(socket, &QIODevice::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    admit(socket);
}

TStatusServer::TStatusServer(FigureSource figures, TStatusLimits limits, QObject* parent)
    : QAbstractHttpServer(parent), Figures(std::move(figures)), Limits(limits)
{
}

bool TStatusServer::Listen(const QHostAddress& address, quint16 port, QString* error)
{
    auto* server = Tls ? new TGuardedSslServer(*Tls, Limits, this) : new TGuardedTcpServer(Limits, this);
    if (!server->listen(address, port)) {
        if (error)
            *error = server->errorString();
        delete server;
        return false;
    }
    bind(server);
    Guard = server;
    return true;
}

quint16 TStatusServer::Port() const { return Guard ? Guard->serverPort() : 0; }

namespace {

// Answers queued for the peer: over TLS most of them wait encrypted below the socket.
qint64 unsentBytes(const QTcpSocket* socket)
{
    const auto* tls = qobject_cast<const QSslSocket*>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

QByteArray headerValue(const QHttpServerRequest& request, const QByteArray& name)
{
    for (const auto& h : request.headers())
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

}  // namespace

bool TStatusServer::admitted(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (!Login.Required())
        return true;
    const QString peer = CanonicalAddress(socket->peerAddress()).toString();
    const TStatusLogin::Verdict v = Login.Check(headerValue(request, QByteArrayLiteral("Authorization")), peer, Now());
    if (v == TStatusLogin::Verdict::Granted)
        return true;
    QHttpServerResponder responder = makeResponder(request, socket);
    if (v == TStatusLogin::Verdict::Throttled) {
        responder.write(QByteArrayLiteral("Too many logins at once: try again in a second.\n"),
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "1"}},
                        QHttpServerResponder::StatusCode::TooManyRequests);
        return false;
    }
    if (v == TStatusLogin::Verdict::Wrong && Log && LoginLog.ShouldLog(peer, Now()))
        Log(QStringLiteral("!Err"), QStringLiteral("Neúspěšné přihlášení ke stavovému serveru z adresy ") + peer);
    responder.write(QByteArrayLiteral("A login is needed here.\n"),
                    {{"Content-Type", "text/plain; charset=utf-8"},
                     {"WWW-Authenticate", QByteArrayLiteral("Basic realm=\"") + Realm + "\", charset=\"UTF-8\""}},
                    QHttpServerResponder::StatusCode::Unauthorized);
    return false;
}

bool TStatusServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // A peer that sends requests without reading the answers gets no more of them. The
    // socket goes once this read is over: requests still buffered must not find it closed.
    if (unsentBytes(socket) > Limits.MaxUnsentBytes) {
        QMetaObject::invokeMethod(socket, &QAbstractSocket::abort, Qt::QueuedConnection);
        return true;
    }
    // The one gate: every request passes it before any path is looked at.
    if (!admitted(request, socket))
        return true;
    const std::optional<TStatusReply> reply = route(request);
    if (!reply)
        return false;
    QHttpServerResponder responder = makeResponder(request, socket);
    responder.writeStatusLine(reply->Status);
    responder.writeHeader("Content-Type", reply->ContentType);
    for (const auto& [name, value] : reply->Headers)
        responder.writeHeader(name, value);
    responder.writeHeader("Content-Length", QByteArray::number(reply->Body.size()));
    responder.writeBody(reply->Body);
    return true;
}

std::optional<TStatusReply> TStatusServer::route(const QHttpServerRequest& request) const
{
    const QString path = request.url().path();
    const bool metrics = path == QLatin1String("/metrics");
    const bool status = path == QLatin1String("/status");
    if (!metrics && !status && !IsConsolePath(path))
        return std::nullopt;
    TStatusReply reply;
    if (request.method() != QHttpServerRequest::Method::Get) {
        reply.Status = QHttpServerResponder::StatusCode::MethodNotAllowed;
        reply.ContentType = "text/plain; charset=utf-8";
        reply.Body = QByteArrayLiteral("Only GET is served here.\n");
        reply.Headers = {{"Allow", "GET"}};
        return reply;
    }
    if (metrics) {
        reply.ContentType = MetricsContentType;
        reply.Body = MetricsText(Figures());
        return reply;
    }
    if (status) {
        reply.ContentType = "application/json";
        reply.Body = QJsonDocument(StatusJson(Figures())).toJson(QJsonDocument::Indented);
        return reply;
    }
    return ConsoleReply(path, QUrlQuery(request.url()), TConsoleSources{Figures, Entries});
}

void TStatusServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    makeResponder(request, socket)
        .write(QByteArrayLiteral("Not found: /, /metrics and /status are served here.\n"),
               {{"Content-Type", "text/plain; charset=utf-8"}}, QHttpServerResponder::StatusCode::NotFound);
}

}  // namespace orvex
