// The serial packet component: the frame writer and reader over the link's port, a serial
// device or a serial device server on the network (see PortAddress.h for the port strings;
// "COMn" names /dev/ttyS(n-1) on Linux). Whoever uses it does not learn which carries it.
#pragma once

#include "link/FrameCodec.h"
#include "link/LineSettings.h"
#include "link/LinkBackend.h"

#include <QObject>
#include <QString>
#include <memory>

namespace orvex {

// Maps a device name as written in Agent.ini to the system's device ("COM2" -> "/dev/ttyS1").
QString SystemDeviceName(const QString& deviceName);

class TCommPack : public QObject {
    Q_OBJECT
public:
    explicit TCommPack(QObject* parent = nullptr);
    ~TCommPack() override;

    // Applies device name (or network address) and line settings; a device string without
    // ':' changes nothing. Does not open or close the port.
    void Set(const QString& portString);

    // Opens DeviceName for reading and writing with the line settings. On failure returns
    // false and puts the reason into *error. A network port is connected to in the event
    // loop: Open returns false with Opening() true, and Opened or OpenFailed follows.
    bool Open(QString* error = nullptr);
    bool Opening() const;
    // Closes the port or gives up its opening (no signal follows).
    void Close();
    // Open and not failed: a port whose device has gone counts as closed at once, before
    // PortFailed has been emitted.
    bool Connected() const;
    // Pushes what is still buffered out to the device (used before the port closes at shutdown).
    void Flush();
    // Bytes waiting at the port (0 when closed).
    int BytesWaiting() const;

    // Writes one frame: payload = first followed by count bytes of data.
    void WritePacket(uint8_t first, const uint8_t* data, int count);
    // Writes c, twice when stuffed and c is 0xEE.
    void WriteChar(uint8_t c, bool stuffed);

    // Reads up to count waiting bytes (in chunks of at most 2100) and runs them through
    // the receive state machine. Returns LEN of the next complete frame (payload in
    // InCom()), or 0. Bytes after a completed frame are kept, and so is the part of count
    // not read yet: call again with count 0 until it returns 0 to take every frame.
    int ReadPacket(int count);

    const uint8_t* InCom() const { return Reader.InCom; }
    FrameReader& Receiver() { return Reader; }
    // Frames the reader dropped since the component was made, over every port it opened.
    const FrameDrops& Drops() const { return Reader.Drops(); }

    QString DeviceName = QStringLiteral("Com2");
    TBaudRate BaudRate = br9600;
    TParity Parity = paNone;
    TStopbits Stopbits = sb10;
    TDatabits Databits = da8;

    static constexpr int ChunkSize = 2100;

signals:
    // An open under way has succeeded, or failed for the reason.
    void Opened();
    void OpenFailed(const QString& reason);
    // Something the operator should read in the event log, with its prefix.
    void Notice(const QString& prefix, const QString& text);
    // Bytes have arrived; count is the number waiting (never 0).
    void RxChar(QObject* sender, int count);
    // The open port failed (device unplugged, hang-up of the other end, I/O error, the
    // server closed the connection) and has been closed. Emitted once per failure, from the event loop.
    void PortFailed(const QString& reason);

private:
    void useBackend(PortKind kind);
    LineSettings line() const { return {BaudRate, Parity, Stopbits, Databits}; }
    void onReadyRead();
    void onBackendFailed(const QString& reason);
    void onOpened();
    void closeFailedPort();
    // A frame half read from a device is no beginning for the bytes of the next one.
    void forgetReceived();

    std::unique_ptr<LinkBackend> Port;
    PortAddress Address;
    QString LastPortString;  // the string Set last took, so that a notice about it comes once
    FrameReader Reader;
    uint8_t Chunk[ChunkSize];
    int ChunkPos = 0;
    int ChunkLen = 0;
    int Owed = 0;  // bytes of an earlier count still waiting at the port
    bool Failed = false;  // an error of the open port waits for closeFailedPort
    QString FailReason;
    uint8_t TxBuffer[MaxEncodedFrameSize(65536)];
};

}  // namespace orvex
