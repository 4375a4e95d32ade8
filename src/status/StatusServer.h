// The status server: GET /metrics (Prometheus text), GET /status (JSON) and the operator's
// console (GET /, its assets and /console/state) over HTTP on its own port, on the agent's
// one event loop. It never blocks and never holds much for a peer: connections are few and
// few per address, idle ones are closed, a request head (with the TLS handshake before it)
// must be complete within a deadline that trickled bytes do not extend, a request may not
// grow without bound and a peer that does not read its answers is dropped instead of being
// buffered for. Slow peers cannot keep the others out: when every place is taken, a new
// connection takes the place of one still waiting for its request head.
#pragma once

#include "gateway/ClientAddressFilter.h"
#include "status/AgentFigures.h"
#include "status/ConsoleState.h"
#include "status/StatusReply.h"
#include "status/StatusLogin.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QHash>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <optional>

namespace orvex {

struct TStatusLimits {
    int MaxConnections = 32;
    int MaxConnectionsPerAddress = 6;    // as many as a browser opens to one server
    int IdleTimeoutMs = 20000;           // nothing received or sent for this long: closed
    int RequestHeadTimeoutMs = 10000;    // from the first byte of a request (or the connection) to its end
    qint64 MaxRequestBytes = 16 * 1024;  // read buffer of a connection; a longer request stalls and times out
    qint64 MaxUnsentBytes = 256 * 1024;  // answers a peer leaves unread before it is dropped
};

// Accepts at most MaxConnections at a time, MaxConnectionsPerAddress of them from one
// address, and watches each one for idleness and for a request that does not come whole.
class TGuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    TGuardedTcpServer(const TStatusLimits& limits, QObject* parent = nullptr);
    int OpenConnections() const { return static_cast<int>(Connections.size()); }
    quint64 TurnedAway() const { return Refused; }
    // A whole request was read from the socket: its deadline is met.
    void RequestArrived(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
    // The socket of a new connection, and how a guarded connection is handed on to the
    // HTTP server: here at once; the TLS server first has it encrypted.
    virtual QTcpSocket* makeSocket();
    virtual void admit(QTcpSocket* socket);

private:
    struct Connection {
        QString Address;
        qint64 WaitingSinceNs = -1;  // when its request (or the connection) began; -1: none under way
        QTimer* Deadline = nullptr;
        qint64 AnsweredAtNs = 0;     // when its last request arrived whole
    };
    // Makes room for a connection from `address`; false when there is none to make.
    bool makeRoomFor(const QString& address);
    void forget(QTcpSocket* socket);
    void requestBegins(QTcpSocket* socket);

    TStatusLimits Limits;
    QHash<QTcpSocket*, Connection> Connections;
    QHash<QString, int> PerAddress;
    quint64 Refused = 0;
};

class TStatusServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    using FigureSource = std::function<TAgentFigures()>;
    using LogSource = std::function<TLogSlice(uint64_t after)>;
    using LogFunction = std::function<void(const QString& prefix, const QString& text)>;

    explicit TStatusServer(FigureSource figures, TStatusLimits limits = {}, QObject* parent = nullptr);
    // Where the console finds the event log; without it the console shows no entries.
    void SetLogSource(LogSource entries) { Entries = std::move(entries); }

    // Before Listen: HTTPS only, with this certificate and key.
    void SetTls(const QSslConfiguration& tls) { Tls = tls; }
    // Every request then needs a login of one of these users.
    void SetLogin(TStatusLogin login) { Login = std::move(login); }
    // Where failed logins are reported ("!Err", at most once a minute per address).
    void SetLog(LogFunction log) { Log = std::move(log); }
    // Without a login, the names besides its own address and "localhost" a request may be for.
    void SetHostNames(QStringList names) { HostNames = std::move(names); }

    // Starts listening; false with the socket layer's message when it cannot.
    bool Listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 Port() const;
    // Takes no more connections; those open are served to their end.
    void StopListening();
    bool Secure() const { return Tls.has_value(); }
    int OpenConnections() const { return Guard ? Guard->OpenConnections() : 0; }

    static constexpr const char* Realm = "Orvex Agent";

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // Every path's answer; none for a path that is not served (404).
    std::optional<TStatusReply> route(const QHttpServerRequest& request) const;
    // The one gate every request passes before any path is looked at; false when it has
    // answered the request itself (401, 421, 429).
    bool admitted(const QHttpServerRequest& request, QTcpSocket* socket);

    FigureSource Figures;
    LogSource Entries;
    TStatusLimits Limits;
    TGuardedTcpServer* Guard = nullptr;
    std::optional<QSslConfiguration> Tls;
    TStatusLogin Login;
    LogFunction Log;
    TRefusalLogLimiter LoginLog;
    QStringList HostNames;
};

}  // namespace orvex
