/*
 * Plays the exchange at the far end of a serial line given as a file descriptor. Incoming bytes
 * are assembled into frames by Reader, each frame is answered by Model, and the answer is encoded
 * under the request's sequence byte. The answer goes out at once or joins a queue ordered by due
 * time (set delay, optional baud pacing), which a timerfd or a QTimer releases. Before writing,
 * answers pass the line faults (drop, broken CRC, noise, one byte per write), and bytes the
 * descriptor cannot take wait in Output for the write notifier. Control applies text commands and
 * answers each with an OK or ERR line.
 */
#include "Simulator.h"

#include "base/Cp1250.h"

#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orvex::sim {

namespace {
// Output the line does not take (nobody has the other end open) is kept up to this size.
constexpr qsizetype MaxPendingOutput = 1 << 20;
// Upper bound for the delay command, in milliseconds (600000 ms is ten minutes).
constexpr int MaxDelayMs = 600000;
constexpr qint64 NsPerMs = 1000000;

// Uses CLOCK_MONOTONIC, the same clock as the timerfd, so due times computed here can be set as
// absolute expiries.
qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qint64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// How long n bytes take on the line: start bit, 8 data bits, stop bit.
qint64 wireNs(size_t n, int baud)
{
    // Ten bits per byte, for example 12 bytes at 9600 baud take 12 * 10 * 1e9 / 9600 = 12,500,000
    // ns. Callers pass baud only when it is above 0.
    return static_cast<qint64>(n) * 10 * 1000000000 / baud;
}

QByteArray encodeFrame(uint8_t seq, const QByteArray& data)
{
    // The buffer is sized for the worst case of payload plus the sequence byte, then truncated to
    // the length EncodeFrame reports.
    QByteArray frame(static_cast<qsizetype>(MaxEncodedFrameSize(static_cast<size_t>(data.size()) + 1)), '\0');
    const size_t n = EncodeFrame(seq, reinterpret_cast<const uint8_t*>(data.constData()), static_cast<int>(data.size()),
                                 reinterpret_cast<uint8_t*>(frame.data()));
    frame.truncate(static_cast<qsizetype>(n));
    return frame;
}
constexpr int MaxNoiseBytes = 4096;

QByteArray hexCompact(const QByteArray& bytes)
{
    // Unlike HexLine, no separators, so a whole counter block stays one token in the STATE line.
    return bytes.toHex().toUpper();
}

// Accepts decimal or a "0x"/"0X" hex prefix; *out is left unchanged when parsing fails.
bool parseNumber(const QString& text, int* out)
{
    bool ok = false;
    int v = 0;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        v = text.mid(2).toInt(&ok, 16);
    else
        v = text.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}
}  // namespace

void PrintLine(const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QByteArray HexLine(const QByteArray& bytes)
{
    return bytes.toHex(' ').toUpper();
}

// Like parseNumber but limited to 0..255, so "0x100" or "-1" are rejected.
bool ParseByte(const QString& text, uint8_t* out)
{
    int v = 0;
    if (!parseNumber(text, &v) || v < 0 || v > 255)
        return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

// Plain characters are gathered and converted to Windows-1250 in runs. A \xHH escape flushes the
// run first and appends the raw byte, so order is kept and the byte is not converted. A trailing
// backslash or an unknown escape returns false, leaving *out untouched.
bool UnescapeText(const QString& text, QByteArray* out)
{
    QByteArray result;
    QString plain;
    auto flush = [&] {
        result += ToCp1250(plain);
        plain.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\\')) {
            plain.append(c);
            continue;
        }
        if (++i >= text.size())
            return false;
        const QChar e = text.at(i);
        if (e == QLatin1Char('n'))
            plain.append(QLatin1Char('\n'));
        else if (e == QLatin1Char('r'))
            plain.append(QLatin1Char('\r'));
        else if (e == QLatin1Char('t'))
            plain.append(QLatin1Char('\t'));
        else if (e == QLatin1Char('\\'))
            plain.append(QLatin1Char('\\'));
        else if (e == QLatin1Char('x')) {
            bool ok = false;
            const int v = text.mid(i + 1, 2).toInt(&ok, 16);
            // The length check is needed because toInt also accepts a single hex digit, as in a
            // text ending "\x5".
            if (!ok || text.mid(i + 1, 2).size() != 2)
                return false;
            flush();
            result.append(static_cast<char>(v));
            i += 2;
        } else {
            return false;
        }
    }
    flush();
    *out = result;
    return true;
}

// The read notifier is live from the start. The write notifier stays off until a write would
// block. When timerfd_create fails, TimerFd stays negative and armTimer falls back to QTimer.
Simulator::Simulator(int fd, ExchangeModel& model, QObject* parent) : QObject(parent), Fd(fd), Model(model)
{
    Start = monotonicNs();
    ReadNotifier = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Read);
    connect(ReadNotifier.get(), &QSocketNotifier::activated, this, &Simulator::onReadable);
    WriteNotifier = std::make_unique<QSocketNotifier>(Fd, QSocketNotifier::Write);
    WriteNotifier->setEnabled(false);
    connect(WriteNotifier.get(), &QSocketNotifier::activated, this, &Simulator::onWritable);
    TimerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (TimerFd >= 0) {
        TimerNotifier = std::make_unique<QSocketNotifier>(TimerFd, QSocketNotifier::Read);
        connect(TimerNotifier.get(), &QSocketNotifier::activated, this, &Simulator::onTimer);
    } else {
        std::fprintf(stderr, "orvex-exchange-sim: timerfd: %s; delayed answers keep millisecond steps\n",
                     std::strerror(errno));
    }
}

// The notifier goes before the descriptor is closed, so it never watches a closed descriptor.
Simulator::~Simulator()
{
    TimerNotifier.reset();
    if (TimerFd >= 0)
        ::close(TimerFd);
}

// Reads until the descriptor reports EAGAIN, retrying on EINTR. End of file or any other error
// prints an ERR line, stops reading and asks to quit with code 1.
void Simulator::onReadable()
{
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(Fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            const QByteArray why = n == 0 ? QByteArray("end of file") : QByteArray(std::strerror(errno));
            PrintLine("ERR device: " + why);
            ReadNotifier->setEnabled(false);
            emit QuitRequested(1);
            return;
        }
        size_t off = 0;
        const auto total = static_cast<size_t>(n);
        // Unlike the agent's reader, every frame of a chunk is taken, not only the first.
        while (off < total) {
            size_t used = 0;
            // Feed reports how many bytes it consumed and returns a length above 0 once a frame is
            // complete, with the frame left in Reader.InCom.
            const int len = Reader.Feed(buf + off, total - off, &used);
            off += used;
            if (len > 0)
                onFrame(Reader.InCom, len);
        }
    }
}

void Simulator::onFrame(const uint8_t* payload, int len)
{
    const qint64 now = monotonicNs();
    const QByteArray frame(reinterpret_cast<const char*>(payload), len);
    ++RxFrames;
    report("RX", frame);
    // On a paced line the frame has fully arrived only after its bytes have crossed the
    // wire, one frame after the other; the pseudo-terminal delivered it at once.
    qint64 arrived = now;
    if (PaceBaud > 0) {
        // The request is encoded again only to learn its size on the wire, stuffing included; it
        // arrives that long after the later of now and the end of the previous request.
        RxFree = std::max(now, RxFree) + wireNs(static_cast<size_t>(encodeFrame(payload[0], frame.mid(1)).size()), PaceBaud);
        arrived = RxFree;
    }
    // In silent mode the request is still counted and reported, but no answer is made.
    if (Silent)
        return;
    const auto seq = static_cast<uint8_t>(frame.at(0));
    const QByteArray answer = Model.Answer(frame.mid(1));
    const QByteArray out = encodeFrame(seq, answer);
    // Example: with delay 50 and no pacing, an answer to a frame read at time t is due at t + 50
    // ms.
    qint64 due = arrived + static_cast<qint64>(DelayMs) * NsPerMs;
    if (PaceBaud > 0) {
        // The answer goes out once the line towards the agent is free, and is whole when its
        // last byte has arrived there.
        due = std::max(due, TxFree) + wireNs(static_cast<size_t>(out.size()), PaceBaud);
        TxFree = due;
    }
    const QByteArray reported = QByteArray(1, static_cast<char>(seq)) + answer;
    // Sending at once is allowed only with an empty queue, or this answer would overtake earlier
    // queued ones.
    if (due <= now && Queue.empty()) {
        sendAnswer(out, reported);
        return;
    }
    if (!Queue.empty() && Queue.back().due > due)
        due = Queue.back().due;  // answers leave in the order of their requests
    Queue.push_back({due, out, reported});
    sendDue();
}

// Sends every answer whose time has come, oldest first, then arms the timer for the next one; the
// queue's due times never decrease, so the front is always the earliest.
void Simulator::sendDue()
{
    const qint64 now = monotonicNs();
    while (!Queue.empty() && Queue.front().due <= now) {
        const Pending p = Queue.front();
        Queue.pop_front();
        sendAnswer(p.frame, p.payload);
    }
    if (!Queue.empty())
        armTimer(Queue.front().due);
}

// The timerfd takes the due time as an absolute monotonic value. The QTimer fallback rounds up to
// whole milliseconds, for example 2.3 ms ahead waits 3 ms, never less than 0.
void Simulator::armTimer(qint64 due)
{
    if (TimerFd < 0) {
        const qint64 ms = (due - monotonicNs() + NsPerMs - 1) / NsPerMs;
        QTimer::singleShot(static_cast<int>(std::max<qint64>(ms, 0)), Qt::PreciseTimer, this, &Simulator::sendDue);
        return;
    }
    itimerspec t{};
    t.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    t.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0)
        t.it_value.tv_nsec = 1;  // all zero would disarm the timer
    timerfd_settime(TimerFd, TFD_TIMER_ABSTIME, &t, nullptr);
}

// The read empties the expiry counter so the timerfd stops being readable; the count itself is not
// needed.
void Simulator::onTimer()
{
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(TimerFd, &expirations, sizeof expirations);
    sendDue();
}

void Simulator::sendAnswer(const QByteArray& frame, const QByteArray& payload)
{
    // bounded(100) gives 0..99, so DropPercent 30 drops when the draw is below 30. A dropped
    // answer is reported but not counted in TxFrames.
    if (Faults.DropPercent > 0 && static_cast<int>(Random.bounded(100)) < Faults.DropPercent) {
        report("DROP", payload);
        return;
    }
    QByteArray out = frame;
    const bool broken = Faults.BadCrcPercent > 0 && static_cast<int>(Random.bounded(100)) < Faults.BadCrcPercent;
    if (broken)
        breakCrc(out);
    // Noise goes out just before the answer's frame, in the same output buffer.
    if (Faults.NoiseBytes > 0)
        writeRaw(noise());
    writeRaw(out);
    ++TxFrames;
    report(broken ? "BADCRC" : "TX", payload);
}

void Simulator::report(const char* direction, const QByteArray& payload)
{
    if (Quiet)
        return;
    QByteArray line = QByteArray(direction) + ' ' + HexLine(payload);
    // Milliseconds since the simulator started, with three decimals.
    if (Stamps)
        line += " @" + QByteArray::number(static_cast<double>(monotonicNs() - Start) / NsPerMs, 'f', 3);
    PrintLine(line);
}

QByteArray Simulator::noise()
{
    // Random bytes, half the time opening with a frame marker and a length, as a line hit
    // by interference would deliver them. They never end in 0xEE: an escape byte right
    // before the next frame's marker would pair with it.
    QByteArray out;
    // The marker and length byte are added on a random half of calls.
    if (Random.bounded(2) == 0)
        out.append("\xEE\x23", 2);
    while (out.size() < Faults.NoiseBytes)
        out.append(static_cast<char>(Random.bounded(256)));
    out.truncate(Faults.NoiseBytes);
    // Only the final byte needs replacing; a marker byte earlier in the noise is not followed by
    // the next frame.
    if (static_cast<uint8_t>(out.back()) == FrameMarker1)
        out.back() = 0;
    return out;
}

void Simulator::breakCrc(QByteArray& frame)
{
    // The last byte that is not 0xEE lies in the CRC or the payload, and a changed value
    // other than 0xEE keeps the stuffing intact: the frame still parses, its CRC fails.
    for (qsizetype i = frame.size() - 1; i >= 4; --i) {
        const auto b = static_cast<uint8_t>(frame.at(i));
        if (b == FrameMarker1)
            continue;
        // Flipping the lowest bit changes the value. If that produces the marker (0xEF becomes
        // 0xEE), the second bit is flipped instead, which gives 0xED.
        uint8_t changed = b ^ 0x01;
        if (changed == FrameMarker1)
            changed = b ^ 0x02;
        frame[i] = static_cast<char>(changed);
        return;
    }
}

void Simulator::writeRaw(const QByteArray& bytes)
{
    // Beyond 1 MiB pending, the whole new block is discarded rather than part of it, so no half
    // frame is queued.
    if (Output.size() + bytes.size() > MaxPendingOutput) {
        std::fprintf(stderr, "orvex-exchange-sim: nobody reads the line, %lld bytes dropped\n",
                     static_cast<long long>(bytes.size()));
        return;
    }
    Output += bytes;
    flushOutput();
}

void Simulator::flushOutput()
{
    while (!Output.isEmpty()) {
        // In bytewise mode each write carries one byte, so the agent receives the frame in
        // separate pieces.
        const size_t chunk = Faults.Bytewise ? 1 : static_cast<size_t>(Output.size());
        const ssize_t n = ::write(Fd, Output.constData(), chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // The rest waits in Output; onWritable resumes once the descriptor can take bytes again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            WriteNotifier->setEnabled(true);
            return;
        }
        // Any other write error discards everything pending, and the loop ends as if the buffer
        // were empty.
        if (n < 0) {
            std::fprintf(stderr, "orvex-exchange-sim: write error: %s\n", std::strerror(errno));
            Output.clear();
            break;
        }
        Output.remove(0, n);
    }
    WriteNotifier->setEnabled(false);
}

void Simulator::onWritable()
{
    flushOutput();
}

// One line with every setting and counter; an empty value is shown as "-".
QByteArray Simulator::stateLine() const
{
    QByteArray traps;
    for (const int r : Model.TrapsSet())
        traps += (traps.isEmpty() ? "" : ",") + QByteArray::number(r);
    const QStringList lines = Model.LineNumbers();
    return "STATE counters=" + (Model.CountersWritten() ? hexCompact(Model.LastCounters()) : QByteArray("-")) +
           " traps=" + (traps.isEmpty() ? QByteArray("-") : traps) + " uct=" + QByteArray::number(Model.UctWaiting()) +
           " lines=" + (lines.isEmpty() ? QByteArray("-") : lines.join(QLatin1Char(',')).toLatin1()) +
           " silent=" + (Silent ? "on" : "off") + " delay=" + QByteArray::number(DelayMs) +
           " pace=" + (PaceBaud > 0 ? QByteArray::number(PaceBaud) : QByteArray("off")) +
           " drop=" + QByteArray::number(Faults.DropPercent) + " badcrc=" + QByteArray::number(Faults.BadCrcPercent) +
           " noise=" + QByteArray::number(Faults.NoiseBytes) + " bytewise=" + (Faults.Bytewise ? "on" : "off") +
           " rx=" + QByteArray::number(RxFrames) + " tx=" + QByteArray::number(TxFrames);
}

// The verb is matched case-insensitively, and arguments are split on blanks with empty pieces
// skipped. `return fail(...)` works because fail returns void, and it ends the command without an
// OK line.
void Simulator::Control(const QString& line)
{
    QString text = line;
    if (text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    // Leading whitespace is skipped, the verb is the first word, and everything after the single
    // blank that follows it becomes rest; a blank line does not match.
    static const QRegularExpression head(QStringLiteral("^\\s*(\\S+)(?:\\s(.*))?$"));
    const QRegularExpressionMatch m = head.match(text);
    if (!m.hasMatch())
        return;  // blank line
    const QString verb = m.captured(1).toLower();
    const QString rest = m.captured(2);
    const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QByteArray ok = "OK " + verb.toLatin1();
    auto fail = [&](const QString& why) { PrintLine("ERR " + verb.toUtf8() + ": " + why.toUtf8()); };

    if (verb == QLatin1String("silent")) {
        if (args.size() != 1 || (args[0] != QLatin1String("on") && args[0] != QLatin1String("off")))
            return fail(QStringLiteral("usage: silent on|off"));
        Silent = args[0] == QLatin1String("on");
        PrintLine(ok);
    } else if (verb == QLatin1String("delay")) {
        int ms = 0;
        if (args.size() != 1 || !parseNumber(args[0], &ms) || ms < 0 || ms > MaxDelayMs)
            return fail(QStringLiteral("usage: delay MS (0..%1)").arg(MaxDelayMs));
        DelayMs = ms;
        PrintLine(ok);
    } else if (verb == QLatin1String("drop") || verb == QLatin1String("badcrc") || verb == QLatin1String("noise")) {
        const bool percent = verb != QLatin1String("noise");
        const int limit = percent ? 100 : MaxNoiseBytes;
        int n = 0;
        if (args.size() != 1 || !parseNumber(args[0], &n) || n < 0 || n > limit)
            return fail(percent ? QStringLiteral("usage: %1 PERCENT (0..100)").arg(verb)
                                : QStringLiteral("usage: noise BYTES (0..%1)").arg(MaxNoiseBytes));
        (verb == QLatin1String("drop") ? Faults.DropPercent : percent ? Faults.BadCrcPercent : Faults.NoiseBytes) = n;
        PrintLine(ok);
    } else if (verb == QLatin1String("bytewise")) {
        if (args.size() != 1 || (args[0] != QLatin1String("on") && args[0] != QLatin1String("off")))
            return fail(QStringLiteral("usage: bytewise on|off"));
        Faults.Bytewise = args[0] == QLatin1String("on");
        PrintLine(ok);
    } else if (verb == QLatin1String("clear")) {
        // Resets faults, silence and delay; pacing is left as set.
        Faults = LineFaults();
        Silent = false;
        DelayMs = 0;
        PrintLine(ok);
    } else if (verb == QLatin1String("trap")) {
        // The trap text is taken from the raw rest rather than args, so its own blanks survive.
        static const QRegularExpression form(QStringLiteral("^\\s*(\\S+)\\s+(\\S+)(?:\\s(.*))?$"));
        const QRegularExpressionMatch t = form.match(rest);
        uint8_t record = 0;
        QByteArray body;
        if (!t.hasMatch() || !ParseByte(t.captured(1), &record) || t.captured(2).size() != 1)
            return fail(QStringLiteral("usage: trap R LETTER TEXT, or trap R 0"));
        const QChar letter = t.captured(2).at(0);
        // "trap R 0" clears record R instead of setting a letter.
        if (letter == QLatin1Char('0')) {
            Model.SetTrap(record, 0, {});
            return PrintLine(ok);
        }
        // The letter must be ASCII so it fits the single byte passed to SetTrap.
        if (letter.unicode() > 0x7F || !UnescapeText(t.captured(3), &body))
            return fail(QStringLiteral("bad letter or text escape"));
        Model.SetTrap(record, static_cast<uint8_t>(letter.unicode()), body);
        PrintLine(ok);
    } else if (verb == QLatin1String("uct")) {
        QByteArray body;
        // The line is unescaped like trap text, and an empty result is rejected.
        if (rest.isEmpty() || !UnescapeText(rest, &body) || body.isEmpty())
            return fail(QStringLiteral("usage: uct LINE"));
        Model.QueueUct(body);
        PrintLine(ok);
    } else if (verb == QLatin1String("compat") || verb == QLatin1String("info")) {
        uint8_t a = 0, b = 0;
        if (args.size() != 2 || !ParseByte(args[0], &a) || !ParseByte(args[1], &b))
            return fail(verb == QLatin1String("info") ? QStringLiteral("usage: info MAJ MIN") : QStringLiteral("usage: compat B4 B5"));
        if (verb == QLatin1String("info"))
            Model.SetInfo(a, b);
        else
            Model.SetCompat(a, b);
        PrintLine(ok);
    } else if (verb == QLatin1String("lines")) {
        QString why;
        if (!Model.SetLines(rest, &why))
            return fail(why);
        PrintLine(ok);
    } else if (verb == QLatin1String("raw")) {
        QString hex = rest;
        // Whitespace is removed first, so "EE 23" and "EE23" are the same; an odd digit count
        // fails.
        hex.remove(QRegularExpression(QStringLiteral("\\s")));
        static const QRegularExpression hexOnly(QStringLiteral("^([0-9A-Fa-f]{2})+$"));
        if (!hexOnly.match(hex).hasMatch())
            return fail(QStringLiteral("usage: raw HEX..."));
        writeRaw(QByteArray::fromHex(hex.toLatin1()));
        PrintLine(ok);
    } else if (verb == QLatin1String("status")) {
        PrintLine(stateLine());
    } else if (verb == QLatin1String("quit")) {
        // OK is printed before QuitRequested, so the reply is flushed before the program stops.
        PrintLine(ok);
        emit QuitRequested(0);
    } else {
        fail(QStringLiteral("unknown command"));
    }
}

}  // namespace orvex::sim
