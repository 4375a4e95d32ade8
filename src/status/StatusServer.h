// The status server: GET /metrics (Prometheus text), GET /status (JSON) and the operator's
// console (GET /, its assets and /console/state) over HTTP on its own port, on the agent's
// one event loop. It never blocks and never holds much for a peer:
// connections are few, idle ones are closed, a request may not grow without bound and a peer
// that does not read its answers is dropped instead of being buffered for.
#pragma once

#include "gateway/ClientAddressFilter.h"
#include "status/AgentFigures.h"
#include "status/ConsoleState.h"
#include "status/StatusReply.h"
#include "status/StatusLogin.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QTcpServer>
#include <functional>
#include <optional>

namespace orvex {

struct TStatusLimits {
    int MaxConnections = 32;
    int IdleTimeoutMs = 20000;           // nothing received or sent for this long: closed
    qint64 MaxRequestBytes = 16 * 1024;  // read buffer of a connection; a longer request stalls and times out
    qint64 MaxUnsentBytes = 256 * 1024;  // answers a peer leaves unread before it is dropped
};

// Accepts at most MaxConnections at a time and watches each one for idleness.
class TGuardedTcpServer : public QTcpServer {
    Q_OBJECT
public:
    TGuardedTcpServer(const TStatusLimits& limits, QObject* parent = nullptr);
    int OpenConnections() const { return Open; }
    quint64 TurnedAway() const { return Refused; }

protected:
    void incomingConnection(qintptr descriptor) override;
    // The socket of a new connection, and how a guarded connection is handed on to the
    // HTTP server: here at once; the TLS server first has it encrypted.
    virtual QTcpSocket* makeSocket();
    virtual void admit(QTcpSocket* socket);

private:
    TStatusLimits Limits;
    int Open = 0;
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
    // answered the request itself (401, 429).
    bool admitted(const QHttpServerRequest& request, QTcpSocket* socket);

    FigureSource Figures;
    LogSource Entries;
    TStatusLimits Limits;
    TGuardedTcpServer* Guard = nullptr;
    std::optional<QSslConfiguration> Tls;
    TStatusLogin Login;
    LogFunction Log;
    TRefusalLogLimiter LoginLog;
};

}  // namespace orvex
