// The link over a TCP connection to a serial device server: raw (the bytes are the line's)
// or Telnet with COM port control, which also sets the server's line. Connecting (the name
// lookup included) runs in the event loop and never blocks it.
#pragma once

#include "link/LinkBackend.h"
#include "link/TelnetCodec.h"

#include <QByteArray>
#include <QTcpSocket>
#include <QTimer>
#include <optional>

namespace orvex {

class NetworkBackend : public LinkBackend {
    Q_OBJECT
public:
    NetworkBackend(bool telnet, QObject* parent = nullptr);
    ~NetworkBackend() override;

    OpenResult Open(const PortAddress& address, const LineSettings& line, QString* error) override;
    void Close() override;
    bool IsOpen() const override { return Up; }
    bool IsOpening() const override { return ConnectTimer.isActive(); }
    qint64 BytesAvailable() const override;
    qint64 Read(char* data, qint64 max) override;
    void Write(const char* data, qint64 n) override;
    void Drain(int ms) override;

    // A connection not made within this is given up (an address that drops what is sent to it).
    static constexpr int ConnectTimeoutMs = 10000;

private:
    void onConnected();
    void onReadyRead();
    void onError();
    void giveUpConnecting(const QString& reason);
    void reportSettings();

    const bool Telnet;
    QTcpSocket Socket;
    QTimer ConnectTimer;
    bool Up = false;
    QString Target;
    ComPortSettings Wanted;
    std::optional<TelnetClient> Codec;
    bool SettingsReported = false;
    QByteArray Inbox;  // data bytes taken out of the Telnet stream, not read yet
    std::vector<uint8_t> Scratch, Replies, Decoded;
};

}  // namespace orvex
