#include "gateway/TcpGateway.h"

#include "gateway/AcceptConnection.h"
#include "gateway/ReadOnlyClients.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "base/Cp1250.h"

#include <QHostAddress>
#include <algorithm>
#include <limits>

namespace orvex {

static_assert(TcpGateway::ClientBufferSize <= TRequestItem::PayloadSize, "a queued request keeps the whole client buffer");

int32_t TClientNumbering::Next(const std::function<bool(int32_t)>& inUse)
{
    do
        Last = Last == std::numeric_limits<int32_t>::max() ? 1 : Last + 1;
    while (inUse(Last));
    return Last;
}

TcpGateway::TcpGateway(TAgentEngine& engine) : QObject(&engine), ServerSocket1(this), Engine(engine)
{
    AcceptRetry.setSingleShot(true);
    AcceptRetry.setInterval(AcceptRetryMs);
    connect(&AcceptRetry, &QTimer::timeout, this, [this] {
        if (AcceptNotifier)
            AcceptNotifier->setEnabled(true);
    });
}

TcpGateway::~TcpGateway() { Close(); }

bool TcpGateway::Open(int port, QString* error)
{
    if (port < 0 || port > 65535) {
        if (error)
            *error = QStringLiteral("Neplatné číslo portu %1").arg(port);
        return false;
    }
    Allowed = ParseAllowList(Engine.AllowedClients);
    for (const QString& entry : Allowed.Malformed)
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná položka [Set] AllowedClients: ") + entry);
    ReadOnlyList = ParseAllowList(Engine.ReadOnlyClients);
    for (const QString& entry : ReadOnlyList.Malformed)
        Engine.WriteLog(QStringLiteral("!Err"), MalformedReadOnlyEntryText(entry));
    QHostAddress address;
    if (!ParseListenAddress(Engine.IPAddress, &address)) {
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná adresa [Set] IPAddress: ") + Engine.IPAddress);
        if (error)
            *error = QStringLiteral("Neplatná adresa %1").arg(Engine.IPAddress);
        return false;
    }
    if (!ServerSocket1.listen(address, static_cast<quint16>(port))) {
        if (error)
            *error = ServerSocket1.errorString();
        return false;
    }
    // The server keeps listening; its own accepting stays paused for good.
    ServerSocket1.pauseAccepting();
    const qintptr listener = ServerSocket1.socketDescriptor();
    MakeNonBlocking(listener);
    AcceptNotifier = std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read);
    connect(AcceptNotifier.get(), &QSocketNotifier::activated, this, &TcpGateway::acceptPending);
    OutOfDescriptors = false;
    Engine.Log.SetStatusText(QStringLiteral("OnListen"));
    return true;
}

void TcpGateway::Close()
{
    const std::vector<QTcpSocket*> clients = std::move(Clients);
    Clients.clear();
    for (QTcpSocket* s : clients) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    UctCursor.clear();
    Numbers.clear();
    Activities.clear();
    ReadOnlyPeers.clear();
    AcceptRetry.stop();
    AcceptNotifier.reset();
    if (ServerSocket1.isListening())
        ServerSocket1.close();
}

QString TcpGateway::ClientTag(const QTcpSocket* socket) const
{
    QHostAddress a = socket->peerAddress();
    bool ok = false;
    const quint32 v4 = a.toIPv4Address(&ok);
    const QString address = ok ? QHostAddress(v4).toString() : a.toString();
    return address + QLatin1Char(':') + QString::number(ClientNumber(socket));
}

QList<TClientRecord> TcpGateway::ClientRecords() const
{
    QList<TClientRecord> out;
    out.reserve(static_cast<qsizetype>(Clients.size()));
    for (const QTcpSocket* s : Clients) {
        const Activity a = Activities.value(s);
        out.append(TClientRecord{ClientTag(s), a.ConnectedAt, a.RequestsRead});
    }
    return out;
}

QTcpSocket* TcpGateway::FindClientSocket(int32_t number) const
{
    if (number <= 0)
        return nullptr;  // no connection has that number
    for (QTcpSocket* s : Clients)
        if (ClientNumber(s) == number)
            return s;
    return nullptr;
}

QString TcpGateway::SendAnswer(int32_t number, const uint8_t* data, int length)
{
    return sendCounted(number, data, length, Counters.ByExchange);
}

QString TcpGateway::SendSharedAnswer(int32_t number, const uint8_t* data, int length)
{
    return sendCounted(number, data, length, Counters.ByShared);
}

QString TcpGateway::sendCounted(int32_t number, const uint8_t* data, int length, uint64_t& answeredBy)
{
    QTcpSocket* s = FindClientSocket(number);
    if (!s)
        return QString();
    // The tag is taken first: a failing send closes the socket.
    const QString tag = ClientTag(s);
    SendToClient(s, data, length);
    ++answeredBy;
    return tag;
}

void TcpGateway::CacheStore(const uint8_t* request, int requestLength, int answerLength, const uint8_t* answer)
{
    Cache.CacheStore(request, requestLength, answerLength, answer, Now());
}

void TcpGateway::SendToClient(QTcpSocket* socket, const uint8_t* data, int length)
{
    if (length > 0 && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(reinterpret_cast<const char*>(data), length);
}

void TcpGateway::acceptPending()
{
    // A bounded number per event, so that a flood of connections does not hold up the
    // serial line and the timers; the notifier fires again for the rest.
    const qintptr listener = ServerSocket1.socketDescriptor();
    for (int i = 0; i < 32 && AcceptNotifier; ++i) {
        if (FewDescriptorsLeft(listener, DescriptorReserve)) {
            pauseForDescriptors();
            return;
        }
        qintptr descriptor = -1;
        switch (AcceptConnection(listener, &descriptor)) {
        case AcceptOutcome::Accepted: {
            OutOfDescriptors = false;
            auto* s = new QTcpSocket(this);
            if (!s->setSocketDescriptor(descriptor)) {
                delete s;
                CloseDescriptor(descriptor);
                continue;
            }
            if (!refuseUnlisted(s))
                addClient(s);
            continue;
        }
        case AcceptOutcome::NoneWaiting:
            return;
        case AcceptOutcome::ConnectionFailed:
            continue;
        case AcceptOutcome::OutOfDescriptors:
            pauseForDescriptors();
            return;
        case AcceptOutcome::Failed:
            Engine.Log.SetStatusText(QStringLiteral("OnClientError"));
            pauseAccepting();
            return;
        }
    }
}

bool TcpGateway::refuseUnlisted(QTcpSocket* socket)
{
    if (IsAllowed(Allowed, socket->peerAddress()))
        return false;
    ++Counters.ClientsRefused;
    const QString address = CanonicalAddress(socket->peerAddress()).toString();
    if (RefusalLog.ShouldLog(address, SteadyDays()))
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Odmítnuto spojení TCP/IP z adresy ") + address
                                                    + QStringLiteral(" (není v [Set] AllowedClients)"));
    socket->abort();
    socket->deleteLater();
    return true;
}

// The pending connections stay in the system's queue; clients already connected are served
// as before. Accepting resumes by itself after a short wait.
void TcpGateway::pauseAccepting()
{
    AcceptNotifier->setEnabled(false);
    AcceptRetry.start();
}

// Logged once until a connection is accepted again, however long the shortage lasts.
void TcpGateway::pauseForDescriptors()
{
    if (!OutOfDescriptors) {
        OutOfDescriptors = true;
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Nedostatek deskriptorů: přijímání spojení TCP/IP pozastaveno"));
    }
    pauseAccepting();
}

void TcpGateway::addClient(QTcpSocket* s)
{
    ++Counters.ClientsAccepted;
    Engine.Log.SetStatusText(QStringLiteral("OnGetSocket"));
    Engine.Log.SetStatusText(QStringLiteral("OnAccept"));
    Clients.push_back(s);
    Numbers.insert(s, Numbering.Next([this](int32_t n) { return FindClientSocket(n) != nullptr; }));
    UctCursor.insert(s, 0);
    Activities.insert(s, Activity{Now(), 0});
    if (IsReadOnlyPeer(ReadOnlyList, s->peerAddress()))
        ReadOnlyPeers.insert(s);
    connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadyRead(s); });
    connect(s, &QTcpSocket::disconnected, this, [this, s] { onDisconnected(s); });
    connect(s, &QTcpSocket::bytesWritten, this, [this](qint64) { Engine.Log.SetStatusText(QStringLiteral("OnClientWrite")); });
    connect(s, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        Engine.Log.SetStatusText(QStringLiteral("OnClientError"));
    });
    bool ok = false;
    const quint32 v4 = s->peerAddress().toIPv4Address(&ok);
    Engine.Log.SetStatusText(QStringLiteral("OnClientConnect ")
                             + (ok ? QHostAddress(v4).toString() : s->peerAddress().toString()));
}

void TcpGateway::onDisconnected(QTcpSocket* socket)
{
    const auto it = std::find(Clients.begin(), Clients.end(), socket);
    if (it == Clients.end())
        return;
    Clients.erase(it);
    UctCursor.remove(socket);
    Numbers.remove(socket);
    Activities.remove(socket);
    ReadOnlyPeers.remove(socket);
    bool ok = false;
    const quint32 v4 = socket->peerAddress().toIPv4Address(&ok);
    Engine.Log.SetStatusText(QStringLiteral("OnClientDisconnect ")
                             + (ok ? QHostAddress(v4).toString() : socket->peerAddress().toString()));
    socket->deleteLater();
}

void TcpGateway::onReadyRead(QTcpSocket* socket)
{
    if (std::find(Clients.begin(), Clients.end(), socket) == Clients.end())
        return;
    ServerSocket1ClientRead(socket);
}

namespace {
// A connected socket as the request handling sees it.
class SocketClient : public TGatewayClient {
public:
    SocketClient(const TcpGateway& gateway, QTcpSocket* socket, QHash<QTcpSocket*, int32_t>& cursors)
        : Gateway(gateway), Socket(socket), Cursors(cursors)
    {
    }
    int32_t Number() const override { return Gateway.ClientNumber(Socket); }
    QString Tag() const override { return Gateway.ClientTag(Socket); }
    void Send(const uint8_t* data, int length) override { TcpGateway::SendToClient(Socket, data, length); }
    int32_t& UctCursor() override { return Cursors[Socket]; }
    bool ReadOnly() const override { return Gateway.IsReadOnly(Socket); }

private:
    const TcpGateway& Gateway;
    QTcpSocket* Socket;
    QHash<QTcpSocket*, int32_t>& Cursors;
};
}  // namespace

void TcpGateway::ServerSocket1ClientRead(QTcpSocket* socket)
{
    const qint64 waiting = socket->bytesAvailable();
    if (waiting <= 0)
        return;  // nothing arrived: there is no request
    const int len = static_cast<int>(socket->read(reinterpret_cast<char*>(ClientBuffer), ClientBufferSize));
    if (len <= 0)
        return;
    ++Counters.Requests;
    ++Activities[socket].RequestsRead;
    if (waiting > ClientBufferSize) {
        // No request is that long: what does not fit is dropped, not taken as further requests.
        const qint64 dropped = socket->skip(socket->bytesAvailable());
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Příliš dlouhý požadavek od TCP/IP klienta %1: zpracováno %2 B, zahozeno %3 B")
                                                    .arg(ClientTag(socket)).arg(len).arg(dropped));
    }
    SocketClient client(*this, socket, UctCursor);
    HandleClientRequest(ClientBuffer, len, client);
}

void TcpGateway::HandleClientRequest(const uint8_t* b, int len, TGatewayClient& client)
{
    // The description is only needed for the log and for a packet that goes to the exchange;
    // answers from the stores must not pay for it.
    QString text;
    if (Engine.TcpIpIn) {
        text = TData::DescribePacket(true, b, len, b[0], false);
        Engine.WriteLog(QStringLiteral("<IP:") + client.Tag(), text);
    }
    if (RefuseFromReadOnlyClient(b, len, client, text))
        return;

    if (AnswerLineStatus(b, len, client) || AnswerSwitchStatus(b, len, client) || ServeUctRequest(b, len, client)
        || AnswerFromCache(b, len, client))
        return;

    Engine.ForwardClientRequest(client.Number(), b, len, text);
}

bool TcpGateway::AnswerLineStatus(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 2 || b[0] != 0 || b[1] != 22 || !Engine.PbxData)
        return false;
    Engine.LastANRequest = Now();
    TAgentEngine::EnableTimer(Engine.TimerAN);
    if (!lineStatusFresh(b, len, Engine.LastANRequest))
        return false;
    sendLineStatus(client);
    return true;
}

bool TcpGateway::AnswerSwitchStatus(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 1 || b[0] != 14 || !Engine.PbxData)
        return false;
    Engine.LastSWRequest = Now();
    TAgentEngine::EnableTimer(Engine.TimerSW);
    if (!switchStatusFresh(b, len, Engine.LastSWRequest))
        return false;
    sendSwitchStatus(client);
    return true;
}

bool TcpGateway::AnswerFromCache(const uint8_t* b, int len, TGatewayClient& client)
{
    const int i = freshCacheEntry(b, len, Now());
    if (i < 0)
        return false;
    sendCacheEntry(i, client);
    return true;
}

// A read of structure 22 with any record index; the snapshot is served while at most
// 300 ms old.
bool TcpGateway::lineStatusFresh(const uint8_t* b, int len, double now) const
{
    if (len < 2 || b[0] != 0 || b[1] != 22 || !Engine.PbxData)
        return false;
    const TData& d = *Engine.PbxData;
    return AgeMs(now, d.LineStatusTime) <= StructTable[22].MaxAge && d.LineStatusLen != 0;
}

bool TcpGateway::switchStatusFresh(const uint8_t* b, int len, double now) const
{
    if (len < 1 || b[0] != 14 || !Engine.PbxData)
        return false;
    const TData& d = *Engine.PbxData;
    return AgeMs(now, d.SwitchTime) <= StructTable[45].MaxAge && d.SwitchLen != 0;
}

int TcpGateway::freshCacheEntry(const uint8_t* b, int len, double now) const
{
    return Engine.MaxCache == 0 ? -1 : Cache.CacheFind(b, len, true, now);
}

void TcpGateway::sendLineStatus(TGatewayClient& client)
{
    const TData& d = *Engine.PbxData;
    if (Engine.ComIn)
        Engine.WriteLog(QStringLiteral("<CCH"), QStringLiteral("Stav linek"));
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), QStringLiteral("Stav linek"));
    client.Send(d.LineStatusData, d.LineStatusLen);
    ++Counters.BySnapshot;
}

void TcpGateway::sendSwitchStatus(TGatewayClient& client)
{
    const TData& d = *Engine.PbxData;
    if (Engine.ComIn)
        Engine.WriteLog(QStringLiteral("<CCH"), QStringLiteral("Stav spínačů a skupin"));
    if (Engine.TcpIpOut)
        Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), QStringLiteral("Stav spínačů a skupin"));
    client.Send(d.SwitchData, d.SwitchLen);
    ++Counters.BySnapshot;
}

void TcpGateway::sendCacheEntry(int i, TGatewayClient& client)
{
    const TCacheEntry& e = Cache.Entry(i);
    client.Send(e.Answer, e.AnswerLen);
    ++Counters.ByCache;
    if (Engine.ComIn || Engine.TcpIpOut) {
        const QString text = TData::DescribePacket(true, e.Answer, e.AnswerLen, e.Request[0], false);
        if (Engine.ComIn)
            Engine.WriteLog(QStringLiteral("<CCH"), text);
        if (Engine.TcpIpOut)
            Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), text);
    }
}

// The stores are asked in the order of a request's arrival, the accounting service aside
// (its commands are always answered on arrival), and once for all the clients.
bool TcpGateway::AnswerFromStores(const uint8_t* request, int length, const std::vector<int32_t>& clients)
{
    if (length < 1)
        return false;
    const double now = Now();
    std::function<void(TGatewayClient&)> answer;
    int entry = -1;
    if (lineStatusFresh(request, length, now))
        answer = [this](TGatewayClient& c) { sendLineStatus(c); };
    else if (switchStatusFresh(request, length, now))
        answer = [this](TGatewayClient& c) { sendSwitchStatus(c); };
    else if ((entry = freshCacheEntry(request, length, now)) >= 0)
        answer = [this, entry](TGatewayClient& c) { sendCacheEntry(entry, c); };
    else
        return false;
    for (const int32_t number : clients) {
        if (QTcpSocket* s = FindClientSocket(number)) {
            SocketClient client(*this, s, UctCursor);
            answer(client);
        }
    }
    return true;
}

bool TcpGateway::ServeUctRequest(const uint8_t* b, int len, TGatewayClient& client)
{
    if (len < 1 || (b[0] != 4 && b[0] != 5))
        return false;
    const QByteArrayList* lines = Engine.UctLines.get();
    if (Engine.SendUct && Engine.ReadUct && lines && Engine.UctFirst != Engine.UctTotal) {
        int32_t cursor = client.UctCursor();
        if (b[0] == 5)
            --cursor;
        cursor = std::max(cursor, Engine.UctFirst);
        if (cursor < Engine.UctTotal) {
            const QByteArray& line = lines->at(cursor - Engine.UctFirst);
            if (Engine.TcpIpOut)
                Engine.WriteLog(QStringLiteral(">IP:") + client.Tag(), FromCp1250(line));
            QByteArray answer(1, '\0');
            answer += line;
            client.Send(reinterpret_cast<const uint8_t*>(answer.constData()), static_cast<int>(answer.size()));
            client.UctCursor() = cursor + 1;
        }
    }
    const uint8_t end = 0;
    client.Send(&end, 1);
    ++Counters.ByAccounting;
    return true;
}

}  // namespace orvex
