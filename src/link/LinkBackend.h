// What carries the exchange link's bytes: a serial port or a connection to a serial device
// server. TCommPack holds one and knows no more of it than this.
#pragma once

#include "link/LineSettings.h"
#include "link/PortAddress.h"

#include <QObject>
#include <QString>
#include <memory>

namespace orvex {

class LinkBackend : public QObject {
    Q_OBJECT
public:
    enum class OpenResult { Open, Pending, Failed };

    using QObject::QObject;
    ~LinkBackend() override = default;

    // Opens address with the line settings. Pending: the result comes later as Opened or
    // OpenFailed, from the event loop; Failed puts the reason into *error.
    virtual OpenResult Open(const PortAddress& address, const LineSettings& line, QString* error) = 0;
    // Closes, or gives up an open under way; neither Opened nor OpenFailed follows.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual bool IsOpening() const { return false; }
    // Settings of an open port changed.
    virtual void ApplyLine(const LineSettings& /*line*/) {}
    virtual qint64 BytesAvailable() const = 0;
    virtual qint64 Read(char* data, qint64 max) = 0;
    // Writes and pushes towards the line without waiting.
    virtual void Write(const char* data, qint64 n) = 0;
    // Waits up to ms for what is buffered to leave (only at shutdown).
    virtual void Drain(int ms) = 0;

    // Makes the backend for a kind of port.
    static std::unique_ptr<LinkBackend> Make(PortKind kind, QObject* parent);

signals:
    void ReadyRead();
    void Opened();
    void OpenFailed(const QString& reason);
    // The open link failed (device gone, connection closed or broken). May come from inside
    // the backend's own notification; the owner closes it afterwards.
    void Failed(const QString& reason);
    // Something the operator should read, with the event log's prefix ("!Err", "-OK-").
    void Notice(const QString& prefix, const QString& text);
};

}  // namespace orvex
