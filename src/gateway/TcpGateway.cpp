// The TCP gateway's life (opening, closing) and the engine's client port: answers delivered
// to the clients the engine names, found by their numbers.
#include "gateway/TcpGateway.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/AcceptConnection.h"
#include "gateway/ReadOnlyClients.h"

#include <QHostAddress>

namespace orvex {

// A request queued while the exchange is busy copies the whole ClientBuffer into one TRequestItem
// payload, so the build stops if the buffer grows past it.
static_assert(TcpGateway::ClientBufferSize <= TRequestItem::PayloadSize, "a queued request keeps the whole client buffer");

TcpGateway::TcpGateway(TAgentEngine& engine) : QObject(&engine), ServerSocket1(this), Engine(engine)
{
    AcceptRetry.setSingleShot(true);
    AcceptRetry.setInterval(AcceptRetryMs);
    // After a pause for short descriptors this single-shot timer turns the accept notifier back on
    // once; the check covers a listener closed meanwhile.
    connect(&AcceptRetry, &QTimer::timeout, this, [this] {
        if (AcceptNotifier)
            AcceptNotifier->setEnabled(true);
    });
}

TcpGateway::~TcpGateway() { Close(); }

bool TcpGateway::Open(int port, QString* error)
{
    // Checked before the cast to quint16 in listenOn, where 70000 would otherwise wrap to 4464 and
    // listen on the wrong port.
    if (port < 0 || port > 65535) {
        if (error)
            *error = QStringLiteral("Neplatné číslo portu %1").arg(port);
        return false;
    }
    // Parsed on every Open and before the address check, so malformed list entries are logged even
    // when opening then fails.
    parseClientLists();
    QHostAddress address;
    if (!ParseListenAddress(Engine.IPAddress, &address)) {
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná adresa [Set] IPAddress: ") + Engine.IPAddress);
        if (error)
            *error = QStringLiteral("Neplatná adresa %1").arg(Engine.IPAddress);
        return false;
    }
    if (!listenOn(address, port, error))
        return false;
    Engine.Log.SetStatusText(QStringLiteral("OnListen"));
    return true;
}

void TcpGateway::parseClientLists()
{
    Allowed = ParseAllowList(Engine.AllowedClients);
    for (const QString& entry : Allowed.Malformed)
        Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná položka [Set] AllowedClients: ") + entry);
    ReadOnlyList = ParseAllowList(Engine.ReadOnlyClients);
    for (const QString& entry : ReadOnlyList.Malformed)
        Engine.WriteLog(QStringLiteral("!Err"), MalformedReadOnlyEntryText(entry));
}

bool TcpGateway::listenOn(const QHostAddress& address, int port, QString* error)
{
    if (!ServerSocket1.listen(address, static_cast<quint16>(port))) {
        if (error)
            *error = ServerSocket1.errorString();
        return false;
    }
    // The server keeps listening; its own accepting stays paused for good.
    ServerSocket1.pauseAccepting();
    const qintptr listener = ServerSocket1.socketDescriptor();
    // Non-blocking, so an accept whose pending connection has already gone returns at once instead
    // of stalling the event loop.
    MakeNonBlocking(listener);
    AcceptNotifier = std::make_unique<QSocketNotifier>(listener, QSocketNotifier::Read);
    connect(AcceptNotifier.get(), &QSocketNotifier::activated, this, &TcpGateway::acceptPending);
    OutOfDescriptors = false;
    return true;
}

void TcpGateway::Close()
{
    // Clients is emptied first and each socket's signals to the gateway are cut, so onDisconnected
    // cannot run for these sockets and change the maps during the loop; deletion is left to the
    // event loop.
    const std::vector<QTcpSocket*> clients = std::move(Clients);
    Clients.clear();
    for (QTcpSocket* s : clients) {
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    // Cleared wholesale, because no disconnect handler runs for the aborted sockets.
    UctCursor.clear();
    Numbers.clear();
    ByNumber.clear();
    Activities.clear();
    ReadOnlyPeers.clear();
    closeListener();
}

void TcpGateway::closeListener()
{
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
        // A socket with no record gives a zero Activity.
        const Activity a = Activities.value(s);
        out.append(TClientRecord{ClientTag(s), a.ConnectedAt, a.RequestsRead});
    }
    return out;
}

QTcpSocket* TcpGateway::FindClientSocket(int32_t number) const
{
    return ByNumber.value(number, nullptr);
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
    // A null string tells the engine that this client has gone.
    if (!s)
        return QString();
    // The tag is taken first: a failing send closes the socket.
    const QString tag = ClientTag(s);
    SendToClient(s, data, length);
    // Counted once the client was found, whether or not SendToClient wrote anything.
    ++answeredBy;
    return tag;
}

void TcpGateway::SendToClient(QTcpSocket* socket, const uint8_t* data, int length)
{
    // Nothing is written for an empty answer or a socket not in the connected state; such an
    // answer is dropped without notice.
    if (length > 0 && socket->state() == QAbstractSocket::ConnectedState)
        socket->write(reinterpret_cast<const char*>(data), length);
}

}  // namespace orvex
