// The TCP gateway's share of new settings while the agent runs: the listener moves to a
// new address or port with the connected clients kept, and the connected clients are
// judged again by new AllowedClients and ReadOnlyClients lists.
#include "gateway/ClientSettings.h"
#include "gateway/ReadOnlyClients.h"
#include "gateway/TcpGateway.h"

#include "base/Clock.h"
#include "engine/Engine.h"

namespace orvex {

namespace {

const QString Set = QStringLiteral("Set");

bool listenerMoves(const QStringList& changed)
{
    return changed.contains(QStringLiteral("[Set] IPPort")) || changed.contains(QStringLiteral("[Set] IPAddress"));
}

}  // namespace

void CheckClientSettings(const TAgentSettings& next, TSettingProblems& problems)
{
    for (const char* key : {"AllowedClients", "ReadOnlyClients"}) {
        const QString name = QLatin1String(key);
        for (const QString& entry : ParseAllowList(next.ReadString(Set, name, QString())).Malformed)
            problems.append({next.ConfigPath(), Set, name, QStringLiteral("neplatná položka \"%1\"").arg(entry)});
    }
    const QString address = next.ReadString(Set, QStringLiteral("IPAddress"), QString());
    QHostAddress parsed;
    if (!ParseListenAddress(address, &parsed))
        problems.append({next.ConfigPath(), Set, QStringLiteral("IPAddress"), QStringLiteral("neplatná adresa \"%1\"").arg(address)});
}

void TcpGateway::CheckSettings(const TAgentSettings& next, const QStringList&, TSettingProblems& problems) const
{
    CheckClientSettings(next, problems);
}

// A new port is tried before anything changes: one that another program holds leaves the
// whole set unused. The same port on another address cannot be tried while the old
// listener holds it; it is taken over when the settings are.
bool TcpGateway::PrepareSettings(const TAgentSettings& next, const QStringList& changed, QString* error)
{
    if (!listenerMoves(changed))
        return true;
    const int port = next.ReadInteger(Set, QStringLiteral("IPPort"), 1234);
    if (ServerSocket1.isListening() && port == ServerSocket1.serverPort())
        return true;
    QHostAddress address;
    ParseListenAddress(next.ReadString(Set, QStringLiteral("IPAddress"), QString()), &address);
    QTcpServer trial;
    if (trial.listen(address, static_cast<quint16>(port)))
        return true;
    if (error)
        *error = QStringLiteral("[Set] IPPort %1: %2").arg(port).arg(trial.errorString());
    return false;
}

void TcpGateway::TakeSettings(const TAgentSettings&, const QStringList& changed)
{
    if (changed.contains(QStringLiteral("[Set] AllowedClients")) || changed.contains(QStringLiteral("[Set] ReadOnlyClients"))) {
        parseClientLists();
        recheckClients();
    }
    if (!listenerMoves(changed))
        return;
    const QHostAddress oldAddress = ServerSocket1.serverAddress();
    const int oldPort = ServerSocket1.isListening() ? ServerSocket1.serverPort() : -1;
    closeListener();
    QHostAddress address;
    ParseListenAddress(Engine.IPAddress, &address);
    QString error;
    if (listenOn(address, Engine.IPPort, &error)) {
        Engine.WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření socketu TCP/IP"));
        return;
    }
    Engine.Log.SetStatusText(QStringLiteral("Chyba socketu:") + error);
    Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba otevření socketu TCP/IP"));
    // The clients keep the address they knew.
    if (oldPort >= 0)
        listenOn(oldAddress, oldPort, nullptr);
}

void TcpGateway::recheckClients()
{
    const std::vector<QTcpSocket*> clients = Clients;
    for (QTcpSocket* s : clients) {
        if (!IsAllowed(Allowed, s->peerAddress())) {
            ++Counters.ClientsRefused;
            const QString address = CanonicalAddress(s->peerAddress()).toString();
            if (RefusalLog.ShouldLog(address, SteadyDays()))
                Engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Odmítnuto spojení TCP/IP z adresy ") + address
                                                            + QStringLiteral(" (není v [Set] AllowedClients)"));
            s->abort();
            onDisconnected(s);
            continue;
        }
        // From its next request on.
        if (IsReadOnlyPeer(ReadOnlyList, s->peerAddress()))
            ReadOnlyPeers.insert(s);
        else
            ReadOnlyPeers.remove(s);
    }
}

}  // namespace orvex
