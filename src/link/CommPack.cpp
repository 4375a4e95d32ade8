// The serial packet component over its port's backend.
#include "link/CommPack.h"

#include <QRegularExpression>

#include <algorithm>
#include <climits>

namespace orvex {

QString SystemDeviceName(const QString& deviceName)
{
#ifdef Q_OS_WIN
    return deviceName;
#else
    static const QRegularExpression com(QStringLiteral("^COM([0-9]{1,3})$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(deviceName);
    if (m.hasMatch()) {
        const int n = m.captured(1).toInt();
        if (n >= 1)
            return QStringLiteral("/dev/ttyS%1").arg(n - 1);
    }
    return deviceName;
#endif
}

TCommPack::TCommPack(QObject* parent) : QObject(parent) { useBackend(PortKind::Device); }

TCommPack::~TCommPack() = default;

void TCommPack::useBackend(PortKind kind)
{
    if (Port && Address.Kind == kind)
        return;
    Port = LinkBackend::Make(kind, nullptr);
    Address.Kind = kind;
    connect(Port.get(), &LinkBackend::ReadyRead, this, &TCommPack::onReadyRead);
    connect(Port.get(), &LinkBackend::Failed, this, &TCommPack::onBackendFailed);
    connect(Port.get(), &LinkBackend::Opened, this, &TCommPack::onOpened);
    connect(Port.get(), &LinkBackend::OpenFailed, this, &TCommPack::OpenFailed);
    connect(Port.get(), &LinkBackend::Notice, this, &TCommPack::Notice);
}

void TCommPack::Set(const QString& portString)
{
    const std::optional<PortAddress> parsed = ParsePortAddress(portString);
    if (!parsed)
        return;
    const PortAddress& next = *parsed;
    const bool busy = Port->IsOpen() || Port->IsOpening();
    // An open port keeps its device; the caller closes it before naming another one.
    if (busy) {
        if (next.Kind != Address.Kind)
            return;
        if (next.IsNetwork() ? next.Target != Address.Target : SystemDeviceName(next.Target) != SystemDeviceName(DeviceName))
            return;
    }
    useBackend(next.Kind);
    Address = next;
    DeviceName = next.Target;
    const bool fresh = portString != LastPortString;
    LastPortString = portString;

    if (next.Kind == PortKind::RawTcp) {
        // The device server's own line speed and format apply; the operator learns it once.
        if (fresh && next.HasSettings)
            emit Notice(QStringLiteral("!Err"), QStringLiteral("Nastavení linky v %1 se nepoužije: rychlost a formát linky určuje převodník %2")
                                                    .arg(portString, next.Target));
        return;
    }
    LineSettings s = line();
    ReadLineSettings(next.Settings, s);
    BaudRate = s.BaudRate;
    Parity = s.Parity;
    Stopbits = s.Stopbits;
    Databits = s.Databits;
    if (Port->IsOpen())
        Port->ApplyLine(s);
}

bool TCommPack::Open(QString* error)
{
    if (Port->IsOpen() || Port->IsOpening()) {
        if (error)
            *error = Port->IsOpen() ? QStringLiteral("Port already assigned (open)") : QStringLiteral("Connecting");
        return false;
    }
    if (!Address.IsNetwork())
        Address.Target = DeviceName;  // the name may have been set directly
    switch (Port->Open(Address, line(), error)) {
    case LinkBackend::OpenResult::Open:
        forgetReceived();
        Failed = false;
        return true;
    case LinkBackend::OpenResult::Pending:
        if (error)
            *error = QStringLiteral("Connecting");
        return false;
    case LinkBackend::OpenResult::Failed: break;
    }
    return false;
}

bool TCommPack::Opening() const { return Port->IsOpening(); }

void TCommPack::onOpened()
{
    forgetReceived();
    Failed = false;
    emit Opened();
}

void TCommPack::Close()
{
    Port->Close();
    forgetReceived();
    Failed = false;  // a failure not yet reported is not reported for a port closed on purpose
}

bool TCommPack::Connected() const { return Port->IsOpen() && !Failed; }

void TCommPack::onBackendFailed(const QString& reason)
{
    if (!Port->IsOpen() || Failed)
        return;
    Failed = true;
    FailReason = reason;
    // The backend is still inside its own notification or write here; close it afterwards.
    QMetaObject::invokeMethod(this, &TCommPack::closeFailedPort, Qt::QueuedConnection);
}
void TCommPack::closeFailedPort()
{
    if (!Failed)
        return;  // closed or reopened meanwhile
    Port->Close();
    forgetReceived();
    Failed = false;
    emit PortFailed(FailReason);
}

void TCommPack::forgetReceived()
{
    Reader.Reset();
    ChunkPos = ChunkLen = 0;
    Owed = 0;
}

void TCommPack::WriteChar(uint8_t c, bool stuffed)
{
    if (!Connected())
        return;
    const char pair[2] = {char(c), char(c)};
    Port->Write(pair, (stuffed && c == FrameMarker1) ? 2 : 1);
}

void TCommPack::WritePacket(uint8_t first, const uint8_t* data, int count)
{
    // LEN cannot describe more than 65535 data bytes after `first`.
    if (!Connected() || count < 0 || count > 65535 || (count > 0 && data == nullptr))
        return;
    const size_t n = EncodeFrame(first, data, count, TxBuffer);
    Port->Write(reinterpret_cast<const char*>(TxBuffer), static_cast<qint64>(n));
}

int TCommPack::ReadPacket(int count)
{
    // Bytes the caller has been told about but that are still at the port are read too,
    // so that a frame found early in a large read does not strand the rest.
    int budget = std::max(count, Owed);
    for (;;) {
        while (ChunkPos < ChunkLen) {
            size_t used = 0;
            const int len = Reader.Feed(Chunk + ChunkPos, static_cast<size_t>(ChunkLen - ChunkPos), &used);
            ChunkPos += static_cast<int>(used);
            if (len > 0) {
                Owed = budget;
                return len;
            }
            // 0 with bytes left means a frame of LEN 0: nothing to hand on, go on.
        }
        ChunkPos = ChunkLen = 0;
        if (budget <= 0 || !Connected())
            break;
        const qint64 got = Port->Read(reinterpret_cast<char*>(Chunk), std::min(budget, ChunkSize));
        if (got <= 0)
            break;
        ChunkLen = static_cast<int>(got);
        budget -= ChunkLen;
    }
    Owed = 0;
    return 0;
}

void TCommPack::onReadyRead()
{
    if (Failed)
        return;
    const qint64 waiting = Port->BytesAvailable();
    if (waiting > 0)
        emit RxChar(this, static_cast<int>(std::min<qint64>(waiting, INT_MAX)));
}

}  // namespace orvex
