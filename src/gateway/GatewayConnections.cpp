// Accepting client connections and guarding the server: peers outside [Set] AllowedClients,
// a flood of connections, descriptors running out; the list of connected clients.
#include "gateway/TcpGateway.h"

#include "base/Clock.h"
#include "engine/Engine.h"
#include "gateway/AcceptConnection.h"
#include "gateway/ReadOnlyClients.h"

#include <QHostAddress>
#include <algorithm>
#include <limits>

namespace orvex {

int32_t TClientNumbering::Next(const std::function<bool(int32_t)>& inUse)
{
    do
        Last = Last == std::numeric_limits<int32_t>::max() ? 1 : Last + 1;
    while (inUse(Last));
    return Last;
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
    const int32_t number = Numbering.Next([this](int32_t n) { return ByNumber.contains(n); });
    Numbers.insert(s, number);
    ByNumber.insert(number, s);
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
    const int32_t number = Numbers.take(socket);
    ByNumber.remove(number);
    // Whatever it asked and has not been answered is no longer wanted.
    Engine.ClientLeft(number);
    UctCursor.remove(socket);
    Activities.remove(socket);
    ReadOnlyPeers.remove(socket);
    bool ok = false;
    const quint32 v4 = socket->peerAddress().toIPv4Address(&ok);
    Engine.Log.SetStatusText(QStringLiteral("OnClientDisconnect ")
                             + (ok ? QHostAddress(v4).toString() : socket->peerAddress().toString()));
    socket->deleteLater();
}

}  // namespace orvex
