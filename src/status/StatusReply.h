// One answer of the status server, built by a route and written in one place.
#pragma once

#include <QByteArray>
#include <QHttpServerResponder>
#include <QList>
#include <QPair>

namespace orvex {

struct TStatusReply {
    QHttpServerResponder::StatusCode Status = QHttpServerResponder::StatusCode::Ok;
    QByteArray ContentType;
    QByteArray Body;
    QList<QPair<QByteArray, QByteArray>> Headers;  // beyond Content-Type and Content-Length
};

}  // namespace orvex
