// The exchange end of the serial line: takes frames from the device, answers them from
// the model, and takes control commands from standard input. One event loop, no threads.
#pragma once

#include "ExchangeModel.h"
#include "link/FrameCodec.h"

#include <QByteArray>
#include <QObject>
#include <QRandomGenerator>
#include <QSocketNotifier>

#include <deque>
#include <memory>

namespace orvex::sim {

// One line on standard output, flushed at once.
void PrintLine(const QByteArray& line);
// "01 0D" style: uppercase, bytes separated by blanks.
QByteArray HexLine(const QByteArray& bytes);
// Control-text escapes: \n line feed, \r, \t, \\ backslash, \xHH any byte. Other text is
// converted to Windows-1250, as the exchange's own texts are. False on a broken escape.
bool UnescapeText(const QString& text, QByteArray* out);
// Decimal or 0x hexadecimal, 0..255.
bool ParseByte(const QString& text, uint8_t* out);

// Faults of the line, applied to the simulator's answers: a share of them dropped or sent
// with a wrong CRC, random bytes in front of each, every byte its own write.
struct LineFaults {
    int DropPercent = 0;
    int BadCrcPercent = 0;
    int NoiseBytes = 0;
    bool Bytewise = false;
};

class Simulator : public QObject {
    Q_OBJECT
public:
    // fd: the open device (master of our own pty, or a serial device), non-blocking.
    Simulator(int fd, ExchangeModel& model, QObject* parent = nullptr);

    ~Simulator() override;

    void SetSilent(bool on) { Silent = on; }
    void SetDelay(int ms) { DelayMs = ms; }
    void SetQuiet(bool on) { Quiet = on; }
    // Paces the answers as a line of this many baud would (10 bits a byte); 0: answer at once.
    void SetPace(int baud) { PaceBaud = baud; }
    // RX and TX lines end with " @" and the milliseconds since the start.
    void SetStamps(bool on) { Stamps = on; }
    void SetFaults(const LineFaults& faults) { Faults = faults; }
    void SetSeed(quint32 seed) { Random.seed(seed); }

    // Runs one control line and prints its outcome ("OK <verb>", "ERR <why>", "STATE ...").
    void Control(const QString& line);

signals:
    void QuitRequested(int exitCode);

private:
    void onReadable();
    void onWritable();
    void onFrame(const uint8_t* payload, int len);
    void sendDue();
    void armTimer(qint64 due);
    void onTimer();
    void sendAnswer(const QByteArray& frame, const QByteArray& payload);
    void report(const char* direction, const QByteArray& payload);
    void writeRaw(const QByteArray& bytes);
    QByteArray noise();
    static void breakCrc(QByteArray& frame);
    void flushOutput();
    QByteArray stateLine() const;

    struct Pending {
        qint64 due;          // monotonic clock, ns
        QByteArray frame;    // as it goes on the wire
        QByteArray payload;  // sequence byte and answer, for the report
    };

    int Fd;
    ExchangeModel& Model;
    std::unique_ptr<QSocketNotifier> ReadNotifier;
    std::unique_ptr<QSocketNotifier> WriteNotifier;
    FrameReader Reader;
    QByteArray Output;  // bytes the device did not take yet
    std::deque<Pending> Queue;
    // A timer of microsecond precision in the event loop: at 115200 baud a whole round
    // takes less than 3 ms, so millisecond timers would set the pace themselves.
    int TimerFd = -1;
    std::unique_ptr<QSocketNotifier> TimerNotifier;
    qint64 Start = 0;
    // The paced line: when each direction has carried its last byte.
    qint64 RxFree = 0;
    qint64 TxFree = 0;
    LineFaults Faults;
    QRandomGenerator Random{1};
    bool Silent = false;
    bool Quiet = false;
    bool Stamps = false;
    int DelayMs = 0;
    int PaceBaud = 0;
    quint64 RxFrames = 0;
    quint64 TxFrames = 0;
};

}  // namespace orvex::sim
