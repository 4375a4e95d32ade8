// The status server's listening socket for HTTPS: the guards of TGuardedTcpServer (few
// connections, idle ones closed, a bounded request buffer) hold from the first byte, the
// TLS handshake included; a connection reaches the HTTP server only once it is encrypted.
// A peer that does not complete a handshake (plain HTTP, a client that rejects the
// certificate) is closed without a byte of a page.
#pragma once

#include "status/StatusServer.h"

#include <QSslConfiguration>

namespace orvex {

class TGuardedSslServer : public TGuardedTcpServer {
    Q_OBJECT
public:
    TGuardedSslServer(const QSslConfiguration& tls, const TStatusLimits& limits, QObject* parent = nullptr);

protected:
    QTcpSocket* makeSocket() override;
    void admit(QTcpSocket* socket) override;

private:
    QSslConfiguration Tls;
};

}  // namespace orvex
