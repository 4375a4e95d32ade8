#include "status/StatusServer.h"

#include "base/Clock.h"
#include "gateway/AcceptConnection.h"
#include "status/ConsoleRoutes.h"
#include "status/GuardedSslServer.h"
#include "status/StatusHostNames.h"
#include "status/MetricsText.h"
#include "status/StatusJson.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <tuple>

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
    const QString address = CanonicalAddress(socket->peerAddress()).toString();
    if (!makeRoomFor(address)) {
        ++Refused;
        socket->abort();
        socket->deleteLater();
        return;
    }
    socket->setReadBufferSize(Limits.MaxRequestBytes);
    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(Limits.IdleTimeoutMs);
    connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QIODevice::readyRead, idle, qOverload<>(&QTimer::start));
    connect(socket, &QIODevice::bytesWritten, idle, qOverload<>(&QTimer::start));
    idle->start();
    // The deadline is not restarted by bytes: a peer that trickles them still runs out.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    deadline->setInterval(Limits.RequestHeadTimeoutMs);
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    Connections.insert(socket, Connection{address, -1, deadline});
    ++PerAddress[address];
    connect(socket, &QObject::destroyed, this, [this, socket] { forget(socket); });
    // Connected before the HTTP server reads: a request that comes whole in one read has
    // begun here and arrived there by the time the signal is over.
    connect(socket, &QIODevice::readyRead, this, [this, socket] { requestBegins(socket); });
    requestBegins(socket);  // the connection itself (and its TLS handshake) is under way
    admit(socket);
}

void TGuardedTcpServer::requestBegins(QTcpSocket* socket)
{
    const auto c = Connections.find(socket);
    if (c == Connections.end() || c->WaitingSinceNs >= 0)
        return;
    c->WaitingSinceNs = SteadyNs();
    c->Deadline->start();
}

void TGuardedTcpServer::RequestArrived(QTcpSocket* socket)
{
    const auto c = Connections.find(socket);
    if (c == Connections.end())
        return;
    c->WaitingSinceNs = -1;
    c->AnsweredAtNs = SteadyNs();
    c->Deadline->stop();
}

void TGuardedTcpServer::forget(QTcpSocket* socket)
{
    const auto c = Connections.find(socket);
    if (c == Connections.end())
        return;
    if (--PerAddress[c->Address] <= 0)
        PerAddress.remove(c->Address);
    Connections.erase(c);
}

bool TGuardedTcpServer::makeRoomFor(const QString& address)
{
    // One address never gets more than its few places: a peer can only crowd out itself.
    if (PerAddress.value(address) >= Limits.MaxConnectionsPerAddress)
        return false;
    if (Connections.size() < Limits.MaxConnections)
        return true;
    // Every place taken: a connection of the address that holds the most places gives way,
    // of those one still waiting for its request head before one between requests, the
    // longest waiting or idle first. So peers that hold many places lose them first, and a
    // newcomer is never kept out by connections that only wait.
    QTcpSocket* victim = nullptr;
    std::tuple<int, bool, qint64> worst;  // places of its address, waiting for a head, -(since when)
    for (auto i = Connections.cbegin(); i != Connections.cend(); ++i) {
        const bool waiting = i->WaitingSinceNs >= 0;
        const std::tuple<int, bool, qint64> rank{PerAddress.value(i->Address), waiting, -(waiting ? i->WaitingSinceNs : i->AnsweredAtNs)};
        if (!victim || rank > worst) {
            victim = i.key();
            worst = rank;
        }
    }
    if (!victim)
        return false;
    forget(victim);  // its place is free now; the socket goes once the event loop gets to it
    victim->abort();
    victim->deleteLater();
    return true;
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

void TStatusServer::StopListening()
{
    if (Guard)
        Guard->close();
}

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
    if (!Login.Required()) {
        // No login to guard it: only requests for this server's own names are answered, so
        // that a page that points a name of its own here (DNS rebinding) reads nothing.
        if (IsOwnHost(headerValue(request, QByteArrayLiteral("Host")), socket->localAddress(), HostNames))
            return true;
        makeResponder(request, socket)
            .write(QByteArrayLiteral("Misdirected request: this server answers for its own address, localhost and "
                                     "the names of [Set] StatusHostNames.\n"),
                   {{"Content-Type", "text/plain; charset=utf-8"}}, QHttpServerResponder::StatusCode::MisdirectedRequest);
        return false;
    }
    const QString peer = CanonicalAddress(socket->peerAddress()).toString();
    // The monotonic clock: a wall clock set back must not hold logins off.
    const double now = SteadyDays();
    const TStatusLogin::Verdict v = Login.Check(headerValue(request, QByteArrayLiteral("Authorization")), peer, now);
    if (v == TStatusLogin::Verdict::Granted)
        return true;
    QHttpServerResponder responder = makeResponder(request, socket);
    if (v == TStatusLogin::Verdict::Throttled) {
        responder.write(QByteArrayLiteral("Too many failed logins from this address: try again shortly.\n"),
                        {{"Content-Type", "text/plain; charset=utf-8"},
                         {"Retry-After", QByteArray::number(Login.RetryAfterSeconds(peer, now))}},
                        QHttpServerResponder::StatusCode::TooManyRequests);
        return false;
    }
    if (v == TStatusLogin::Verdict::Wrong && Log && LoginLog.ShouldLog(peer, now))
        Log(QStringLiteral("!Err"), QStringLiteral("Neúspěšné přihlášení ke stavovému serveru z adresy ") + peer);
    responder.write(QByteArrayLiteral("A login is needed here.\n"),
                    {{"Content-Type", "text/plain; charset=utf-8"},
                     {"WWW-Authenticate", QByteArrayLiteral("Basic realm=\"") + Realm + "\", charset=\"UTF-8\""}},
                    QHttpServerResponder::StatusCode::Unauthorized);
    return false;
}

bool TStatusServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    if (Guard)
        Guard->RequestArrived(socket);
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
