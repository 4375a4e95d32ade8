// The link over a serial device (QSerialPort).
#pragma once

#include "link/LinkBackend.h"

#include <QSerialPort>

namespace orvex {

// Wraps a single QSerialPort. Open sets the name and line settings before opening the port. Only
// errors that mean the device is gone reach Failed, and only while the port is open.
class SerialBackend : public LinkBackend {
    Q_OBJECT
public:
    explicit SerialBackend(QObject* parent = nullptr);
    ~SerialBackend() override;

    OpenResult Open(const PortAddress& address, const LineSettings& line, QString* error) override;
    void Close() override;
    bool IsOpen() const override { return Port.isOpen(); }
    void ApplyLine(const LineSettings& line) override;
    qint64 BytesAvailable() const override { return Port.bytesAvailable(); }
    qint64 Read(char* data, qint64 max) override { return Port.read(data, max); }
    void Write(const char* data, qint64 n) override;
    void Drain(int ms) override;

private:
    // Connected to errorOccurred. Read, write, resource and unknown errors emit Failed with the
    // port's error text; all other errors are ignored.
    void onError(QSerialPort::SerialPortError error);
    QSerialPort Port;
};

}  // namespace orvex
