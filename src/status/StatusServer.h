// The status server: GET /metrics (Prometheus text), GET /status (JSON) and the operator's
// console (GET /, its assets and /console/state) over HTTP on its own port, on the agent's
// one event loop. It never blocks and never holds much for a peer:
// connections are few, idle ones are closed, a request may not grow without bound and a peer
// that does not read its answers is dropped instead of being buffered for.
#pragma once

#include "status/AgentFigures.h"
#include "status/ConsoleState.h"
#include "status/StatusReply.h"

#include <QAbstractHttpServer>
#include <QHostAddress>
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

    explicit TStatusServer(FigureSource figures, TStatusLimits limits = {}, QObject* parent = nullptr);
    // Where the console finds the event log; without it the console shows no entries.
    void SetLogSource(LogSource log) { Log = std::move(log); }

    // Starts listening; false with the socket layer's message when it cannot.
    bool Listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 Port() const;
    int OpenConnections() const { return Guard ? Guard->OpenConnections() : 0; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // Every path's answer; none for a path that is not served (404).
    std::optional<TStatusReply> route(const QHttpServerRequest& request) const;

    FigureSource Figures;
    LogSource Log;
    TStatusLimits Limits;
    TGuardedTcpServer* Guard = nullptr;
};

}  // namespace orvex
