/*
 * Makes TGuardedTcpServer speak TLS. Each incoming connection becomes a QSslSocket carrying the
 * configured certificate setup, and it is queued for the HTTP server only after its server-side
 * handshake has finished.
 */
#include "status/GuardedSslServer.h"

#include <QSslSocket>
#include <memory>

namespace orvex {

TGuardedSslServer::TGuardedSslServer(const QSslConfiguration& tls, const TStatusLimits& limits, QObject* parent)
    : TGuardedTcpServer(limits, parent), Tls(tls)
{
}

QTcpSocket* TGuardedSslServer::makeSocket()
{
    // The socket is parented to the server, so it is freed with the server if no lambda frees it
    // first.
    auto* socket = new QSslSocket(this);
    socket->setSslConfiguration(Tls);
    return socket;
}

void TGuardedSslServer::admit(QTcpSocket* socket)
{
    auto* s = static_cast<QSslSocket*>(socket);
    // Until the handshake is over the socket is this server's; after it, the HTTP server's.
    auto handedOver = std::make_shared<bool>(false);
    connect(s, &QSslSocket::encrypted, this, [this, s, handedOver] {
        *handedOver = true;
        addPendingConnection(s);
    });
    connect(s, &QAbstractSocket::errorOccurred, this, [s, handedOver](QAbstractSocket::SocketError) {
        // Once the socket has been handed over, its errors belong to the HTTP server, and deleting
        // it here would free a socket that server still uses.
        if (*handedOver)
            return;
        s->abort();
        s->deleteLater();
    });
    connect(s, &QAbstractSocket::disconnected, this, [s, handedOver] {
        if (!*handedOver)
            s->deleteLater();
    });
    s->startServerEncryption();
}

}  // namespace orvex
