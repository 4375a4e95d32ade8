// Which Host a request of the status server may name. A web page in the operator's browser
// can point a name of its own at the loopback (DNS rebinding) and read what the server
// answers; such a request still carries that name. Without users the server therefore
// answers only requests for its own address, "localhost" and the names of
// [Set] StatusHostNames. Pure code: no sockets.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace orvex {

// "status.example, agent" -> the names, lower case; entries that are not a host name
// (a port, a path, a space, a wildcard) are named in *malformed and left out.
QStringList ParseHostNames(const QString& text, QStringList* malformed);

// Whether the Host header (possibly with a port) names this server: the address the
// connection came in on, "localhost" or one of the names. A request without a Host
// header comes from no browser and passes.
bool IsOwnHost(const QByteArray& host, const QHostAddress& local, const QStringList& names);

}  // namespace orvex
