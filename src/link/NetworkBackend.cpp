/*
 * Carries the link over TCP to a serial device server, either raw or, when made with telnet set,
 * through a TelnetClient codec that negotiates RFC 2217 port settings. Open starts connectToHost
 * and a single-shot timer; whichever of onConnected, onError or the timeout comes first decides
 * the open. An active ConnectTimer is the shared mark of an open under way. Once Up, received
 * bytes either stay in the socket for Read or are decoded into Inbox, and the codec's replies are
 * written back. Close resets the codec and Inbox, so each connection negotiates afresh.
 */
#include "link/NetworkBackend.h"

#ifdef Q_OS_LINUX
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace orvex {

namespace {
ComPortSettings comPortSettings(const LineSettings& line)
{
    ComPortSettings s;
    s.Baud = static_cast<uint32_t>(BaudValue(line.BaudRate));
    // The numbers follow the RFC 2217 SET-DATASIZE, SET-PARITY and SET-STOPSIZE values, where stop
    // size 3 means 1.5 bits; da4 sends 0 and da5 to da8 send 5 to 8.
    s.DataSize = line.Databits == da4 ? 0 : static_cast<uint8_t>(5 + (line.Databits - da5));
    switch (line.Parity) {
    case paNone: s.Parity = 1; break;
    case paOdd: s.Parity = 2; break;
    case paEven: s.Parity = 3; break;
    case paMark: s.Parity = 4; break;
    case paSpace: s.Parity = 5; break;
    }
    switch (line.Stopbits) {
    case sb10: s.StopSize = 1; break;
    case sb20: s.StopSize = 2; break;
    case sb15: s.StopSize = 3; break;
    }
    return s;
}

QString describe(const ComPortSettings& s)
{
    // Index 0 '?' also stands for any code above 5. For example, parity 3 with 9600 baud, 8 data
    // bits and stop size 1 reads "9600,E,8,1".
    static const char parity[] = "?NOEMS";
    const QString stop = s.StopSize == 3 ? QStringLiteral("1.5") : QString::number(s.StopSize);
    return QStringLiteral("%1,%2,%3,%4").arg(s.Baud).arg(QLatin1Char(parity[s.Parity < 6 ? s.Parity : 0])).arg(s.DataSize).arg(stop);
}

// A server that died or a cable cut is noticed within about 25 s even while nothing is
// sent, and data that the server does not acknowledge within 30 s fails the connection.
void keepAlive(QTcpSocket& socket)
{
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);  // a frame goes out whole, at once
#ifdef Q_OS_LINUX
    const int fd = static_cast<int>(socket.socketDescriptor());
    // After 10 s of idle time, three probes 5 s apart fail the connection: 10 + 3 × 5 = 25 s.
    const int idle = 10, interval = 5, count = 3;
    const unsigned userTimeout = 30000;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#endif
}
}  // namespace

NetworkBackend::NetworkBackend(bool telnet, QObject* parent) : LinkBackend(parent), Telnet(telnet)
{
    // An active timer marks an open under way; every outcome handler checks it before acting.
    ConnectTimer.setSingleShot(true);
    ConnectTimer.setInterval(ConnectTimeoutMs);
    connect(&ConnectTimer, &QTimer::timeout, this, [this] { giveUpConnecting(QStringLiteral("Connection timed out")); });
    connect(&Socket, &QTcpSocket::connected, this, &NetworkBackend::onConnected);
    connect(&Socket, &QTcpSocket::readyRead, this, &NetworkBackend::onReadyRead);
    connect(&Socket, &QTcpSocket::errorOccurred, this, &NetworkBackend::onError);
    // A server that closes is an error too; the error signal covers it, this catches the rest.
    connect(&Socket, &QTcpSocket::disconnected, this, &NetworkBackend::onError);
}

NetworkBackend::~NetworkBackend()
{
    // The socket's own close must not call back into a backend half taken down.
    QObject::disconnect(&Socket, nullptr, this, nullptr);
    // abort drops unsent data without waiting for it.
    Socket.abort();
}

LinkBackend::OpenResult NetworkBackend::Open(const PortAddress& address, const LineSettings& line, QString* error)
{
    // An address that failed to parse fails at once and leaves any open connection untouched.
    if (!address.Error.isEmpty()) {
        if (error)
            *error = address.Error;
        return OpenResult::Failed;
    }
    // Close stops the timer and clears Up before it aborts, so any signal the abort raises reaches
    // onError with nothing to report.
    Close();
    Target = address.Target;
    // The settings are only stored here; they reach the server in the telnet codec's negotiation
    // after connecting.
    Wanted = comPortSettings(line);
    ConnectTimer.start();
    Socket.connectToHost(address.Host, address.TcpPort);
    return OpenResult::Pending;
}

void NetworkBackend::Close()
{
    ConnectTimer.stop();
    Up = false;
    Codec.reset();
    Inbox.clear();
    Socket.abort();
}

void NetworkBackend::giveUpConnecting(const QString& reason)
{
    // Only the first outcome counts: a timeout after an error, or an error after the timeout,
    // emits nothing.
    if (!ConnectTimer.isActive())
        return;
    ConnectTimer.stop();
    Socket.abort();
    emit OpenFailed(reason);
}

void NetworkBackend::onConnected()
{
    if (!ConnectTimer.isActive())
        return;
    ConnectTimer.stop();
    keepAlive(Socket);
    Up = true;
    if (Telnet) {
        // A fresh codec for each connection; the bytes from Start open the negotiation.
        Codec.emplace(Wanted);
        SettingsReported = false;
        const std::vector<uint8_t> hello = Codec->Start();
        Socket.write(reinterpret_cast<const char*>(hello.data()), static_cast<qint64>(hello.size()));
    }
    emit Opened();
}

void NetworkBackend::onError()
{
    if (ConnectTimer.isActive()) {
        giveUpConnecting(Socket.errorString());
        return;
    }
    // Errors after Close, including those raised by its own abort, find Up false and are dropped.
    if (!Up)
        return;
    // Once per connection: the owner closes it, which sets Up back.
    const QString reason = Socket.state() == QAbstractSocket::ConnectedState ? Socket.errorString()
                                                                             : QStringLiteral("Connection closed: ") + Socket.errorString();
    emit Failed(reason);
}

void NetworkBackend::onReadyRead()
{
    if (!Up)
        return;
    // In raw mode the bytes stay in the socket, and readers pull them through Read.
    if (!Codec) {
        emit ReadyRead();
        return;
    }
    const QByteArray raw = Socket.readAll();
    Decoded.clear();
    Replies.clear();
    // Feed splits link data from negotiation replies into member vectors that are reused and
    // cleared above, so bytes from an earlier call never mix in.
    Codec->Feed(reinterpret_cast<const uint8_t*>(raw.constData()), static_cast<size_t>(raw.size()), Decoded, Replies);
    if (!Replies.empty())
        Socket.write(reinterpret_cast<const char*>(Replies.data()), static_cast<qint64>(Replies.size()));
    reportSettings();
    // A chunk that holds only negotiation raises no ReadyRead when nothing is there to read.
    if (Decoded.empty())
        return;
    Inbox.append(reinterpret_cast<const char*>(Decoded.data()), static_cast<qsizetype>(Decoded.size()));
    emit ReadyRead();
}

void NetworkBackend::reportSettings()
{
    // Reported at most once for each connection; onConnected resets the flag.
    if (SettingsReported)
        return;
    if (Codec->ComPortRefused()) {
        SettingsReported = true;
        emit Notice(QStringLiteral("!Err"), QStringLiteral("Převodník %1 odmítl řízení portu (RFC 2217), linka má jeho vlastní nastavení").arg(Target));
    } else if (Codec->ComPortAgreed() && Codec->SettingsAcknowledged()) {
        SettingsReported = true;
        emit Notice(QStringLiteral("-OK-"),
                    QStringLiteral("Převodník %1 nastavil linku %2").arg(Target, describe(Codec->Acknowledged())));
    }
}

// With a codec only decoded bytes count, because the raw socket bytes may still contain telnet
// commands.
qint64 NetworkBackend::BytesAvailable() const { return Codec ? Inbox.size() : Socket.bytesAvailable(); }

qint64 NetworkBackend::Read(char* data, qint64 max)
{
    if (!Codec)
        return Socket.read(data, max);
    const qint64 n = std::min<qint64>(max, Inbox.size());
    std::copy_n(Inbox.constData(), n, data);
    // Bytes read are removed from the front: max 100 from an Inbox of 250 leaves 150.
    Inbox.remove(0, n);
    return n;
}

void NetworkBackend::Write(const char* data, qint64 n)
{
    // Bytes written before the connection is up, or after Close, are dropped.
    if (!Up)
        return;
    if (Codec) {
        Scratch.clear();
        // The codec escapes the data into Scratch, which is reused from call to call, before it
        // goes to the socket.
        TelnetClient::EscapeData(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n), Scratch);
        Socket.write(reinterpret_cast<const char*>(Scratch.data()), static_cast<qint64>(Scratch.size()));
    } else {
        Socket.write(data, n);
    }
    // flush pushes the queued bytes towards the system now instead of at the next event loop pass.
    Socket.flush();
}

void NetworkBackend::Drain(int ms)
{
    Socket.flush();
    // Waits only while something is still queued; the wait blocks the calling thread for up to ms.
    if (Socket.bytesToWrite() > 0)
        Socket.waitForBytesWritten(ms);
}

}  // namespace orvex
