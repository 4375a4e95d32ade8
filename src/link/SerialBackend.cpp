#include "link/SerialBackend.h"

#include "link/CommPack.h"
#include "link/NetworkBackend.h"

namespace orvex {

namespace {
QSerialPort::Parity qtParity(TParity p)
{
    switch (p) {
    case paOdd: return QSerialPort::OddParity;
    case paEven: return QSerialPort::EvenParity;
    case paMark: return QSerialPort::MarkParity;
    case paSpace: return QSerialPort::SpaceParity;
    case paNone: break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits qtStopBits(TStopbits s)
{
    switch (s) {
    case sb15: return QSerialPort::OneAndHalfStop;
    case sb20: return QSerialPort::TwoStop;
    case sb10: break;
    }
    return QSerialPort::OneStop;
}

// Readable reason in the serial component's words, with the system's own text after it.
QString openFailure(const QSerialPort& port)
{
    const char* what = "Error accessing specified device";
    switch (port.error()) {
    case QSerialPort::PermissionError: what = "Invalid device handle, access denied"; break;
    case QSerialPort::OpenError: what = "Port already assigned (open)"; break;
    case QSerialPort::UnsupportedOperationError: what = "Error updating DataControlBlock"; break;
    default: break;
    }
    return QStringLiteral("%1 (Error: %2) %3").arg(QLatin1String(what)).arg(int(port.error())).arg(port.errorString());
}
}  // namespace

std::unique_ptr<LinkBackend> LinkBackend::Make(PortKind kind, QObject* parent)
{
    switch (kind) {
    case PortKind::RawTcp: return std::make_unique<NetworkBackend>(false, parent);
    case PortKind::Rfc2217: return std::make_unique<NetworkBackend>(true, parent);
    case PortKind::Device: break;
    }
    return std::make_unique<SerialBackend>(parent);
}

SerialBackend::SerialBackend(QObject* parent) : LinkBackend(parent)
{
    connect(&Port, &QSerialPort::readyRead, this, &SerialBackend::ReadyRead);
    connect(&Port, &QSerialPort::errorOccurred, this, &SerialBackend::onError);
}

SerialBackend::~SerialBackend()
{
    // The port's own close must not call back into a backend half taken down.
    QObject::disconnect(&Port, nullptr, this, nullptr);
}

void SerialBackend::ApplyLine(const LineSettings& line)
{
    Port.setBaudRate(BaudValue(line.BaudRate));
    // Qt has no 4-bit characters; the port then keeps what it has.
    if (line.Databits != da4)
        Port.setDataBits(static_cast<QSerialPort::DataBits>(QSerialPort::Data5 + (line.Databits - da5)));
    Port.setParity(qtParity(line.Parity));
    Port.setStopBits(qtStopBits(line.Stopbits));
    Port.setFlowControl(QSerialPort::NoFlowControl);
}

LinkBackend::OpenResult SerialBackend::Open(const PortAddress& address, const LineSettings& line, QString* error)
{
    Port.setPortName(SystemDeviceName(address.Target));
    // Settings made on a closed port are applied by open(); a device that refuses them fails it.
    ApplyLine(line);
    if (!Port.open(QIODevice::ReadWrite)) {
        if (error)
            *error = openFailure(Port);
        return OpenResult::Failed;
    }
    return OpenResult::Open;
}

void SerialBackend::Close()
{
    if (Port.isOpen())
        Port.close();
}

void SerialBackend::Write(const char* data, qint64 n)
{
    Port.write(data, n);
    Port.flush();
}

void SerialBackend::Drain(int ms)
{
    Port.flush();
    if (Port.bytesToWrite() > 0)
        Port.waitForBytesWritten(ms);
}

void SerialBackend::onError(QSerialPort::SerialPortError error)
{
    // Read, write and resource errors of an open port mean the device is gone. The hang-up
    // of a pty whose master has closed comes as a resource error or as a read error repeated
    // at every turn of the event loop; a write to it as a resource error. Time-outs of
    // waitFor... and refused settings are no reason to close.
    switch (error) {
    case QSerialPort::ReadError:
    case QSerialPort::WriteError:
    case QSerialPort::ResourceError:
    case QSerialPort::UnknownError:
        break;
    default:
        return;
    }
    if (Port.isOpen())
        emit Failed(Port.errorString());
}

}  // namespace orvex
