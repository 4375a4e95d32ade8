// The TCP server for client programs: each read event is one request of raw command
// bytes, answered from the snapshots, the accounting list, the response cache, or by
// the exchange through the engine. Its parts live in one file each: TcpGateway.cpp (opening,
// closing, the engine's client port), GatewayConnections.cpp (accepting and guarding
// connections), GatewayRequests.cpp (reading and answering requests), GatewayStores.cpp
// (answers from the snapshots and the cache).
#pragma once

#include "engine/ClientPort.h"
#include "engine/SettingsTaker.h"
#include "gateway/ClientAddressFilter.h"
#include "gateway/ClientRecord.h"
#include "gateway/GatewayCounters.h"
#include "gateway/GatewayClient.h"
#include "gateway/ResponseCache.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <QTimer>
#include <memory>
#include <vector>

namespace orvex {

class TAgentEngine;

// Numbers for client connections: positive, and none given twice while the count lasts
// (2^31 - 1 connections); after that it starts at 1 again, passing numbers still in use.
class TClientNumbering {
public:
    explicit TClientNumbering(int32_t last = 0) : Last(last) {}
    int32_t Next(const std::function<bool(int32_t)>& inUse);

private:
    int32_t Last;
};

class TcpGateway : public QObject, public TClientPort, public TSettingsTaker {
    Q_OBJECT
public:
    static constexpr int ClientBufferSize = 500;
    // While descriptors are short, the next attempt to accept waits this long.
    static constexpr int AcceptRetryMs = 200;
    // Descriptors that clients never take: the serial port, the accounting file, the mail
    // library's spool and the log go on working during a flood of connections.
    static constexpr int DescriptorReserve = 8;

    explicit TcpGateway(TAgentEngine& engine);
    ~TcpGateway() override;

    // The engine's client port.
    bool Open(int port, QString* error) override;
    void Close() override;
    QString SendAnswer(int32_t number, const uint8_t* data, int length) override;
    QString SendSharedAnswer(int32_t number, const uint8_t* data, int length) override;
    bool AnswerFromStores(const uint8_t* request, int length, const std::vector<int32_t>& clients) override;
    bool AllocateCache(int entries) override { return Cache.Allocate(entries); }
    void CacheStore(const uint8_t* request, int requestLength, int answerLength, const uint8_t* answer) override;

    // New settings: [Set] IPAddress/IPPort move the listener (connected clients stay),
    // AllowedClients and ReadOnlyClients judge the connected clients again.
    void CheckSettings(const TAgentSettings& next, const QStringList& changed, TSettingProblems& problems) const override;
    bool PrepareSettings(const TAgentSettings& next, const QStringList& changed, QString* error) override;
    void TakeSettings(const TAgentSettings& next, const QStringList& changed) override;

    bool IsActive() const { return ServerSocket1.isListening(); }
    quint16 Port() const { return ServerSocket1.serverPort(); }
    int ClientCount() const { return static_cast<int>(Clients.size()); }
    // The connected clients in the order they connected.
    QList<TClientRecord> ClientRecords() const;

    // The connected client with this number, or none (a hashed lookup: one answer may go to
    // thousands of clients). The number, not the socket descriptor, names a client: the
    // system hands a closed descriptor to the next connection at once.
    QTcpSocket* FindClientSocket(int32_t number) const;
    int32_t ClientNumber(const QTcpSocket* socket) const { return Numbers.value(socket, 0); }
    // "<address>:<number>" as the log prefixes show a client.
    QString ClientTag(const QTcpSocket* socket) const;
    // Sends an answer to a client; a failing socket is closed by the socket layer.
    static void SendToClient(QTcpSocket* socket, const uint8_t* data, int length);

    // The read event of a client socket: its bytes, read into ClientBuffer, are one request.
    void ServerSocket1ClientRead(QTcpSocket* socket);
    // Handles one request of len bytes (1 to ClientBufferSize) from a client: answered from
    // the snapshots, the accounting list or the cache, or sent to the exchange, or queued.
    void HandleClientRequest(const uint8_t* b, int len, TGatewayClient& client);
    bool AnswerLineStatus(const uint8_t* b, int len, TGatewayClient& client);
    bool AnswerSwitchStatus(const uint8_t* b, int len, TGatewayClient& client);
    bool AnswerFromCache(const uint8_t* b, int len, TGatewayClient& client);
    bool ServeUctRequest(const uint8_t* b, int len, TGatewayClient& client);
    // A request of a read-only peer that would change something: answered with the one
    // byte 0xFF and logged (once a minute per client); true when it was refused.
    // `described` is the packet's description when the caller already has it, else null.
    bool RefuseFromReadOnlyClient(const uint8_t* b, int len, TGatewayClient& client, const QString& described);
    bool IsReadOnly(const QTcpSocket* socket) const { return ReadOnlyPeers.contains(socket); }

    TResponseCache Cache;
    QTcpServer ServerSocket1;
    GatewayCounters Counters;

private:
    // Sends an answer to the connected client with this number and counts it; its tag, or
    // a null string when that client has gone.
    QString sendCounted(int32_t number, const uint8_t* data, int length, uint64_t& answeredBy);
    // Whether each store holds a fresh answer to these request bytes at this time, and
    // sending that answer to a client, logged and counted.
    bool lineStatusFresh(const uint8_t* b, int len, double now) const;
    bool switchStatusFresh(const uint8_t* b, int len, double now) const;
    int freshCacheEntry(const uint8_t* b, int len, double now) const;
    void sendLineStatus(TGatewayClient& client);
    void sendSwitchStatus(TGatewayClient& client);
    void sendCacheEntry(int i, TGatewayClient& client);
    // Listens on this address and port with the gateway's own accepting; false with the
    // socket layer's message. closeListener stops it; connected clients stay.
    bool listenOn(const QHostAddress& address, int port, QString* error);
    void closeListener();
    // Parses the engine's [Set] AllowedClients and ReadOnlyClients, logging malformed entries.
    void parseClientLists();
    // The connected clients judged again by the lists: those no longer allowed are closed.
    void recheckClients();
    void acceptPending();
    // Closes a connection from a peer outside [Set] AllowedClients before anything of it is read.
    bool refuseUnlisted(QTcpSocket* socket);
    void pauseAccepting();
    void pauseForDescriptors();
    void addClient(QTcpSocket* s);
    void onDisconnected(QTcpSocket* socket);
    void onReadyRead(QTcpSocket* socket);

    TAgentEngine& Engine;
    TAllowList Allowed;
    TRefusalLogLimiter RefusalLog;
    TAllowList ReadOnlyList;
    TRefusalLogLimiter ReadOnlyLog;
    QSet<const QTcpSocket*> ReadOnlyPeers;  // connected clients that may only read
    std::vector<QTcpSocket*> Clients;        // connected clients, in order
    QHash<const QTcpSocket*, int32_t> Numbers;  // each connected client's number
    QHash<int32_t, QTcpSocket*> ByNumber;       // and the other way round
    TClientNumbering Numbering;
    QHash<QTcpSocket*, int32_t> UctCursor;   // next accounting line per client
    struct Activity {
        double ConnectedAt = 0;
        uint64_t RequestsRead = 0;
    };
    QHash<const QTcpSocket*, Activity> Activities;  // per connected client, for the console
    uint8_t ClientBuffer[ClientBufferSize];
    // Connections are accepted here rather than by QTcpServer, which retries a failing
    // accept at once for ever when the descriptors have run out.
    std::unique_ptr<QSocketNotifier> AcceptNotifier;
    QTimer AcceptRetry;
    bool OutOfDescriptors = false;  // reported; cleared by the next accepted connection
};

}  // namespace orvex
