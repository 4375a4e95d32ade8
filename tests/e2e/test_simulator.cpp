// The exchange simulator as a separate process: its pseudo-terminal, the answers it gives
// to framed requests, and its control commands on standard input.
#include "Bytes.h"
#include "link/FrameCodec.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace orvex;
using orvex::test::Hex;

namespace {

// Uppercase hex with spaces, the same form as the simulator's RX and TX report lines. Comparisons
// and failure output therefore show the bytes readably.
QString spaced(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// The payload must hold at least the sequence byte. It is passed to EncodeFrame apart from the
// rest.
QByteArray encode(const QByteArray& payload)
{
    // The buffer is sized by MaxEncodedFrameSize, the most a frame can take, and then cut down to
    // the length EncodeFrame returns.
    QByteArray out(static_cast<qsizetype>(MaxEncodedFrameSize(static_cast<size_t>(payload.size()))), '\0');
    const auto* p = reinterpret_cast<const uint8_t*>(payload.constData());
    const size_t n = EncodeFrame(p[0], p + 1, static_cast<int>(payload.size() - 1), reinterpret_cast<uint8_t*>(out.data()));
    out.truncate(static_cast<qsizetype>(n));
    return out;
}

// The simulator process with its standard output collected line by line.
class SimProcess {
public:
    // A simulator still running when its object goes out of scope, for example after a failed
    // QVERIFY, is killed and waited for up to 3 s.
    ~SimProcess()
    {
        if (Proc.state() != QProcess::NotRunning) {
            Proc.kill();
            Proc.waitForFinished(3000);
        }
    }

    // The default word "PTY" is for a simulator that makes its own pseudo-terminal; "DEVICE" is
    // for one given --device. Either way, the announcement must be the very first output line.
    bool Start(const QStringList& args, const QString& firstWord = QStringLiteral("PTY"))
    {
        Proc.start(QStringLiteral(ORVEX_BIN_DIR "/orvex-exchange-sim"), args);
        if (!Proc.waitForStarted(5000))
            return false;
        const int i = WaitFor(firstWord + QLatin1Char(' '), 5000);
        // Any other line before the announcement, a timeout or an early exit all count as a failed
        // start.
        if (i != 0)
            return false;
        // The device is the rest of the first line after the word and one space: "PTY /dev/pts/5"
        // gives "/dev/pts/5".
        Device = Out.at(0).mid(firstWord.size() + 1);
        return true;
    }

    // Index of the first line from `from` on that starts with prefix, or -1 after timeoutMs.
    int WaitFor(const QString& prefix, int timeoutMs = 3000, int from = 0)
    {
        // Returns an absolute index into Out, found from from onwards. It gives -1 at the
        // deadline, or at once if the process has stopped.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            collect();
            for (int i = from; i < Out.size(); ++i)
                if (Out.at(i).startsWith(prefix))
                    return i;
            if (deadline.hasExpired() || Proc.state() == QProcess::NotRunning)
                return -1;
            // The wait is at least 1 ms, so a deadline that is nearly spent never turns into a
            // zero wait.
            Proc.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    // Sends one control line and returns the simulator's reply (OK, ERR or STATE line).
    QString Command(const QString& line)
    {
        // The start index is taken before writing, so replies to earlier commands are never taken
        // for this one.
        const int from = Lines();
        Proc.write(line.toUtf8() + '\n');
        QDeadlineTimer deadline(3000);
        while (!deadline.hasExpired()) {
            collect();
            for (int i = from; i < Out.size(); ++i) {
                const QString& l = Out.at(i);
                // RX and TX report lines between command and reply are skipped. Only the first OK,
                // ERR or STATE line since from counts.
                if (l.startsWith(QLatin1String("OK ")) || l.startsWith(QLatin1String("ERR ")) || l.startsWith(QLatin1String("STATE ")))
                    return l;
            }
            Proc.waitForReadyRead(50);
        }
        // After 3 s this marker is returned instead of an empty string, so a failing comparison
        // names the cause.
        return QStringLiteral("<no reply>");
    }

    // Returns every line since from that starts with prefix. An empty prefix returns all of them,
    // as pacedLineTakesTheWireTime uses.
    QStringList Since(int from, const QString& prefix)
    {
        collect();
        QStringList r;
        for (int i = from; i < Out.size(); ++i)
            if (Out.at(i).startsWith(prefix))
                r << Out.at(i);
        return r;
    }

    // Collects first, so the count includes output already sent. A start index taken from it is
    // then past every earlier line.
    int Lines()
    {
        collect();
        return static_cast<int>(Out.size());
    }

    QProcess Proc;
    QString Device;

private:
    // Partial holds a trailing line without its newline until the newline arrives. A last line
    // with no newline never reaches Out.
    void collect()
    {
        Partial += Proc.readAllStandardOutput();
        qsizetype nl;
        while ((nl = Partial.indexOf('\n')) >= 0) {
            Out << QString::fromUtf8(Partial.left(nl));
            Partial.remove(0, nl + 1);
        }
    }

    QStringList Out;
    QByteArray Partial;
};

// The agent's end of the line: the pty slave opened like a serial device.
class LineEnd {
public:
    ~LineEnd() { Close(); }

    // The device is opened non-blocking and without becoming a controlling terminal. cfmakeraw
    // turns off echo and line processing, so frame bytes pass unchanged at 19200 baud.
    bool Open(const QString& path)
    {
        Fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Fd < 0)
            return false;
        termios t{};
        // On a tcgetattr or tcsetattr failure Fd stays set, and Close or the destructor closes it.
        if (tcgetattr(Fd, &t) != 0)
            return false;
        cfmakeraw(&t);
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        return tcsetattr(Fd, TCSANOW, &t) == 0;
    }

    // Buffered bytes and the reader's state are dropped too, so a reopened line does not continue
    // a half-read frame.
    void Close()
    {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
        Pending.clear();
        Reader.Reset();
    }

    bool Write(const QByteArray& bytes)
    {
        // A non-blocking write may take only part of the bytes, so writing resumes at done.
        // EAGAIN, EINTR or a zero result wait up to 10 ms for room.
        qsizetype done = 0;
        QDeadlineTimer deadline(3000);
        while (done < bytes.size() && !deadline.hasExpired()) {
            const ssize_t n = ::write(Fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else
                waitFor(POLLOUT, 10);
        }
        // True only if every byte was written within the 3 s deadline.
        return done == bytes.size();
    }

    // Frames the payload and writes it, with the first payload byte as the sequence byte.
    bool Send(const QByteArray& payload) { return Write(encode(payload)); }

    // The payload (sequence byte first) of the next good frame, or empty after timeoutMs.
    QByteArray Frame(int timeoutMs = 2000)
    {
        // Pending is fed to the reader, and used tells how many bytes it took. A positive length
        // is a complete good frame whose payload is in Reader.InCom.
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (!Pending.isEmpty()) {
                size_t used = 0;
                const int len = Reader.Feed(reinterpret_cast<const uint8_t*>(Pending.constData()), static_cast<size_t>(Pending.size()), &used);
                // Bytes after a frame stay in Pending. That is how two answers arriving in one
                // read come out one per call.
                Pending.remove(0, static_cast<qsizetype>(used));
                if (len > 0)
                    return QByteArray(reinterpret_cast<const char*>(Reader.InCom), len);
            }
            if (deadline.hasExpired())
                return {};
            // Raw waits at least 1 ms and returns as soon as any bytes arrive, so the loop goes
            // back to the reader after each read.
            Pending += Raw(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    // Whatever bytes arrive within timeoutMs (returns as soon as some are there).
    QByteArray Raw(int timeoutMs)
    {
        // Only one read() of up to 4096 bytes is made, so more may be waiting. A read error or end
        // of file gives an empty array.
        if (!waitFor(POLLIN, timeoutMs))
            return {};
        char buf[4096];
        const ssize_t n = ::read(Fd, buf, sizeof buf);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }

    // Sends one request and returns the answer's payload.
    QByteArray Ask(const QByteArray& payload, int timeoutMs = 2000)
    {
        // If the request could not be written, no answer is waited for and the result is empty.
        if (!Send(payload))
            return {};
        return Frame(timeoutMs);
    }

    int Fd = -1;

private:
    // True only if poll reports one of the requested events. A hang-up or error alone gives false.
    bool waitFor(short events, int timeoutMs)
    {
        pollfd p{Fd, events, 0};
        return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & events);
    }

    FrameReader Reader;
    QByteArray Pending;
};

}  // namespace

class TestSimulator : public QObject {
    Q_OBJECT

private:
    SimProcess Sim;  // one simulator with the default settings for most cases
    // Opened once in initTestCase and shared by the slots in their declared order. Traps,
    // accounting lines and settings left by one slot are seen by the next.
    LineEnd Line;
    // Starts at 0x10. Through request() it passes 0xEE on the way up, so the escaped sequence byte
    // is exercised on the shared line too.
    uint8_t Seq = 0x10;

    // A fresh sequence byte for each request, 0xEE included now and then.
    QByteArray request(const char* commandHex)
    {
        // Wraps from 0xFF to 1, skipping 0: 0xED, 0xEE, 0xEF, ..., 0xFF, 0x01.
        Seq = static_cast<uint8_t>(Seq == 0xFF ? 1 : Seq + 1);
        return QByteArray(1, static_cast<char>(Seq)) + Hex(commandHex);
    }

private slots:
    void initTestCase()
    {
        // Fails with a hint if the simulator binary has not been built, instead of failing later
        // at Start.
        QVERIFY2(QFileInfo::exists(ORVEX_BIN_DIR "/orvex-exchange-sim"), "build orvex-exchange-sim first");
        QVERIFY(Sim.Start({}));
        QVERIFY2(Sim.Device.startsWith("/dev/"), qPrintable(Sim.Device));
        QVERIFY(Line.Open(Sim.Device));
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");
        // Each answer omits the sequence byte, which answers() puts in front. A lone 01 is what
        // the simulator gives for anything it cannot serve, as the rows from "unknown command" on
        // show.
        QTest::newRow("compatibility") << Hex("0D") << Hex("00" "0000000001000000" "0000000000000000");
        QTest::newRow("info, version 2.05") << Hex("02") << Hex("00" "02050000000000");
        QTest::newRow("line numbers 21..24") << Hex("000E00") << Hex("000E00" "02010000" "02020000" "02030000" "02040000");
        QTest::newRow("empty TRAP record") << Hex("000102") << Hex("00000200");
        QTest::newRow("TRAP record beyond 3 is empty too") << Hex("000109") << Hex("00000900");
        QTest::newRow("write of a record") << Hex("01 23 04 AA BB") << Hex("002304");
        QTest::newRow("unknown command") << Hex("03") << Hex("01");
        QTest::newRow("command 0xFF") << Hex("FF 01 02") << Hex("01");
        QTest::newRow("read without record index") << Hex("000B") << Hex("01");
        QTest::newRow("write without record index") << Hex("01") << Hex("01");
        QTest::newRow("no command at all") << QByteArray() << Hex("01");
        // A payload full of 0xEE must survive being escaped towards the simulator and in its
        // answer.
        QTest::newRow("0xEE bytes are stuffed both ways") << Hex("01 2A EE EE EE") << Hex("002AEE");
    }

    void answers()
    {
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        // Each row runs twice, with sequence 0x01 and with 0xEE, so escaping of the sequence byte
        // itself is covered as well.
        for (const uint8_t seq : {uint8_t(0x01), uint8_t(0xEE)}) {
            const QByteArray payload = QByteArray(1, static_cast<char>(seq)) + command;
            const int from = Sim.Lines();
            const QByteArray got = Line.Ask(payload);
            QCOMPARE(spaced(got), spaced(QByteArray(1, static_cast<char>(seq)) + answer));
            // Both frames are reported on standard output.
            QVERIFY(Sim.WaitFor("TX " + spaced(got), 2000, from) > 0);
            // WaitFor returns an index at or past from, which is past the PTY line, so > 0 means
            // the TX line was found. Exactly one RX line shows the request was reported once.
            QCOMPARE(Sim.Since(from, "RX "), QStringList{"RX " + spaced(payload)});
        }
    }

    void recordsAreStoredAndDeterministic()
    {
        // The read answer is the three-byte echo followed by eight record bytes.
        const QByteArray first = Line.Ask(request("00 0B 03")).mid(1);
        QCOMPARE(first.size(), 3 + 8);
        QCOMPARE(first.left(3), Hex("000B03"));
        // Reading the same record again gives the same bytes, and another record gives different
        // ones.
        QCOMPARE(Line.Ask(request("00 0B 03")).mid(1), first);
        const QByteArray other = Line.Ask(request("00 0B 04")).mid(1);
        QCOMPARE(other.left(3), Hex("000B04"));
        QVERIFY(other.mid(3) != first.mid(3));

        // After a write, the read returns exactly the three written bytes, no longer eight. The
        // other record is unchanged.
        QCOMPARE(Line.Ask(request("01 0B 03 11 22 33")).mid(1), Hex("000B03"));
        QCOMPARE(Line.Ask(request("00 0B 03")).mid(1), Hex("000B03 112233"));
        QCOMPARE(Line.Ask(request("00 0B 04")).mid(1), other);
    }

    void lineAndSwitchStatusChange()
    {
        // Two reads of the same record give different bytes, with sixteen data bytes after the
        // echo.
        const QByteArray a1 = Line.Ask(request("00 16 00")).mid(1);
        const QByteArray a2 = Line.Ask(request("00 16 00")).mid(1);
        QCOMPARE(a1.size(), 3 + 16);
        QCOMPARE(a1.left(3), Hex("001600"));
        QCOMPARE(a2.left(3), Hex("001600"));
        QVERIFY(a1 != a2);
        QCOMPARE(Line.Ask(request("00 16 05")).mid(1).left(3), Hex("001605"));

        // The 0E answer has twelve bytes with a zero first byte, and it changes between calls.
        const QByteArray s1 = Line.Ask(request("0E")).mid(1);
        const QByteArray s2 = Line.Ask(request("0E")).mid(1);
        QCOMPARE(s1.size(), 12);
        QCOMPARE(s1.at(0), '\0');
        QCOMPARE(s2.size(), 12);
        QVERIFY(s1 != s2);
    }

    void mailboxCountersAreRemembered()
    {
        // The write's bytes after the record index are reported by status in the same order as
        // counters.
        QCOMPARE(Line.Ask(request("01 11 00 01 02 03 00 04 05 06 00")).mid(1), Hex("001100"));
        QVERIFY(Sim.Command("status").contains(" counters=0102030004050600 "));
        // The shutdown write of zeros replaces them.
        QCOMPARE(Line.Ask(request("01 11 00 00 00 00 00")).mid(1), Hex("001100"));
        // The counters now show the shorter zero write, replacing the earlier value.
        QVERIFY(Sim.Command("status").contains(" counters=00000000 "));
    }

    void trapSetReadAndConfirmed()
    {
        // "\\n" in the control line becomes a newline in the trap text. The UTF-8 letters of the
        // command arrive on the line as one byte each, as the expected bytes show.
        QCOMPARE(Sim.Command("trap 1 L 100\\nPorucha linky\\nLinka 22 hlásí chybu"), QString("OK trap"));
        QCOMPARE(Sim.Command("trap 3 Q 603123456\\nSMS\\n"), QString("OK trap"));
        // traps lists the records that hold a trap.
        QVERIFY(Sim.Command("status").contains(" traps=1,3 "));

        QByteArray expected = Hex("000001") + "L100\nPorucha linky\nLinka 22 hl\xE1s\xED chybu";
        // A trap read gives the echo, the letter, then the text.
        QCOMPARE(spaced(Line.Ask(request("00 01 01")).mid(1)), spaced(expected));
        QCOMPARE(spaced(Line.Ask(request("00 01 03")).mid(1)), spaced(Hex("000003") + "Q603123456\nSMS\n"));

        // The agent's confirmation: 01 01 r and 251 zero bytes.
        QByteArray confirm = request("01 01 01") + QByteArray(251, '\0');
        // One sequence byte plus 254: the three command bytes and 251 zeros.
        QCOMPARE(confirm.size(), 1 + 254);
        QCOMPARE(Line.Ask(confirm).mid(1), Hex("000101"));
        // A confirmed trap reads back as empty, and only record 3 stays listed.
        QCOMPARE(Line.Ask(request("00 01 01")).mid(1), Hex("00000100"));
        QVERIFY(Sim.Command("status").contains(" traps=3 "));

        // "trap 3 0" clears record 3, and "-" in the status line means no trap is left.
        QCOMPARE(Sim.Command("trap 3 0"), QString("OK trap"));
        QCOMPARE(Line.Ask(request("00 01 03")).mid(1), Hex("00000300"));
        QVERIFY(Sim.Command("status").contains(" traps=- "));
    }

    void accountingLines()
    {
        // The 05 request before any accounting line gives only the status byte.
        QCOMPARE(Line.Ask(request("05")).mid(1), Hex("00"));  // nothing given yet
        QCOMPARE(Sim.Command("uct 0001 22 603123456 00:01:05"), QString("OK uct"));
        QCOMPARE(Sim.Command("uct second line"), QString("OK uct"));
        QVERIFY(Sim.Command("status").contains(" uct=2 "));
        // The length is given because the data starts with a zero byte, which would end a C
        // string. 1 + 26 characters makes 27.
        QCOMPARE(Line.Ask(request("04")).mid(1), QByteArray("\0" "0001 22 603123456 00:01:05", 27));
        QCOMPARE(Line.Ask(request("05")).mid(1), QByteArray("\0" "0001 22 603123456 00:01:05", 27));
        // 04 moves to the next line while 05 repeats the one last given. After the second line, 04
        // finds nothing and the count drops to 0.
        QCOMPARE(Line.Ask(request("04")).mid(1), QByteArray("\0second line", 12));
        QCOMPARE(Line.Ask(request("04")).mid(1), Hex("00"));
        QCOMPARE(Line.Ask(request("05")).mid(1), QByteArray("\0second line", 12));
        QVERIFY(Sim.Command("status").contains(" uct=0 "));
    }

    void silentMode()
    {
        // In silent mode the request is still reported as RX, but no bytes arrive within 300 ms
        // and no TX line appears.
        QCOMPARE(Sim.Command("silent on"), QString("OK silent"));
        const int from = Sim.Lines();
        const QByteArray payload = request("0D");
        QVERIFY(Line.Send(payload));
        QVERIFY(Sim.WaitFor("RX " + spaced(payload), 2000, from) > 0);
        QCOMPARE(Line.Raw(300), QByteArray());
        QVERIFY(Sim.Since(from, "TX ").isEmpty());

        QCOMPARE(Sim.Command("silent off"), QString("OK silent"));
        const QByteArray again = request("0D");
        // With silent off, the answer carries the request's sequence byte and a zero status byte.
        QCOMPARE(Line.Ask(again).left(2), again.left(1) + '\0');
    }

    void delayedAnswersKeepTheirOrder()
    {
        // Each answer is held back by 300 ms.
        QCOMPARE(Sim.Command("delay 300"), QString("OK delay"));
        const QByteArray r1 = request("02");
        const QByteArray r2 = request("0D");
        QElapsedTimer t;
        t.start();
        // Both frames are sent in one write. Each answer must still come back separately, in the
        // order of the requests.
        QVERIFY(Line.Write(encode(r1) + encode(r2)));  // two frames in one write
        const QByteArray a1 = Line.Frame(3000);
        const qint64 first = t.elapsed();
        const QByteArray a2 = Line.Frame(3000);
        // The delay is reset before the checks, so a failed check does not leave a slow simulator
        // for the following slots.
        QCOMPARE(Sim.Command("delay 0"), QString("OK delay"));
        QCOMPARE(a1.left(1), r1.left(1));
        QCOMPARE(a2.left(1), r2.left(1));
        // 250 rather than 300 gives the timer room.
        QVERIFY2(first >= 250, qPrintable(QString::number(first)));
        // 1 + 8 is the info answer to 02, and 1 + 17 is the answer to 0D.
        QCOMPARE(a1.size(), 1 + 8);
        QCOMPARE(a2.size(), 1 + 17);
    }

    void pacedLineTakesTheWireTime()
    {
        // Frames sized so that the wire time stands well above the timer's precision:
        // a TRAP confirmation of 255 payload bytes and its short answer.
        SimProcess sim;
        // A separate simulator, so pacing and time stamps do not touch the shared one.
        QVERIFY(sim.Start({"--pace", "--baud", "19200", "--stamp"}));
        QVERIFY(sim.Command("status").contains(" pace=19200 "));
        LineEnd line;
        QVERIFY(line.Open(sim.Device));
        // r1 carries sequence 0x31 and 254 bytes. r2 is a short info request with sequence 0x32.
        const QByteArray r1 = QByteArray(1, '\x31') + Hex("01 01 01") + QByteArray(251, '\0');
        const QByteArray r2 = QByteArray(1, '\x32') + Hex("02");
        // At 8N1 each byte takes ten bits on the wire. An encoded frame of 100 bytes takes 100 *
        // 10 * 1000 / 19200 ≈ 52.1 ms.
        const auto wireMs = [](const QByteArray& payload) { return encode(payload).size() * 10 * 1000.0 / 19200; };
        const int from = sim.Lines();
        QElapsedTimer t;
        t.start();
        QVERIFY(line.Write(encode(r1) + encode(r2)));  // two frames in one write
        const QByteArray a1 = line.Frame(3000);
        const double first = t.nsecsElapsed() / 1e6;
        const QByteArray a2 = line.Frame(3000);
        const double second = t.nsecsElapsed() / 1e6;
        QCOMPARE(a1, Hex("31 000101"));
        QCOMPARE(a2.left(2), Hex("32 00"));
        // Each answer is whole only after its request and itself have crossed the line; the
        // second request follows the first on the wire, its answer follows the first answer.
        const double due1 = wireMs(r1) + wireMs(a1);
        // The second answer cannot start before the first has been sent. It waits for the later of
        // r2's arrival and a1's end, then takes its own wire time.
        const double due2 = wireMs(r1) + std::max(wireMs(r2), wireMs(a1)) + wireMs(a2);
        // Times may fall 0.5 ms short of the due time. The first answer may also be up to 1 s
        // late.
        QVERIFY2(first >= due1 - 0.5, qPrintable(QString("%1 < %2").arg(first).arg(due1)));
        QVERIFY2(second >= due2 - 0.5, qPrintable(QString("%1 < %2").arg(second).arg(due2)));
        QVERIFY2(first < due1 + 1000, qPrintable(QString::number(first)));
        // The report lines carry the simulator's own times.
        QVERIFY(sim.WaitFor("TX 32", 2000, from) > 0);
        // An empty prefix takes every line since from: the two RX lines and the two TX lines.
        const QStringList lines = sim.Since(from, "");
        // A stamp is " @", seconds with three decimals, at the end of the line.
        static const QRegularExpression stamp(" @([0-9]+\\.[0-9]{3})$");
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].startsWith("RX 31 01 01 01 00") && lines[1].startsWith("RX 32 02"), qPrintable(lines.join('\n')));
        QVERIFY2(lines[2].startsWith("TX 31 00 01 01 @") && lines[3].startsWith("TX 32 00"), qPrintable(lines.join('\n')));
        std::vector<double> at;
        for (const QString& l : lines) {
            const QRegularExpressionMatch m = stamp.match(l);
            QVERIFY2(m.hasMatch(), qPrintable(l));
            at.push_back(m.captured(1).toDouble());
        }
        // The stamps, counted from the first RX line, must also cover the wire times, so the
        // simulator paces its own clock and not only the test's view.
        QVERIFY(at[2] - at[0] >= due1 - 0.5);
        QVERIFY(at[3] - at[0] >= due2 - 0.5);
        // quit ends the separate simulator, and its exit is awaited.
        QCOMPARE(sim.Command("quit"), QString("OK quit"));
        QVERIFY(sim.Proc.waitForFinished(5000));
    }

    void noiseDoesNotBreakTheLine_data()
    {
        QTest::addColumn<QByteArray>("noise");
        // Flipping the lowest bit of the last encoded byte spoils an otherwise good frame.
        QByteArray badCrc = encode(Hex("4402"));
        badCrc[badCrc.size() - 1] = static_cast<char>(badCrc.at(badCrc.size() - 1) ^ 0x01);
        QTest::newRow("garbage without markers") << Hex("00 01 02 23 23 FF 7F 80");
        QTest::newRow("frame with a bad CRC") << badCrc;
        // Only the first six encoded bytes are sent, so the frame is never finished.
        QTest::newRow("frame cut short") << encode(Hex("45 00 0E 00")).left(6);
        QTest::newRow("length too large") << Hex("EE 23 FF 7F 01 02 03");
        QTest::newRow("broken escape") << Hex("EE 23 03 00 46 EE 41 00");
        QTest::newRow("markers only") << Hex("EE EE EE 23");
    }

    void noiseDoesNotBreakTheLine()
    {
        QFETCH(QByteArray, noise);
        // The start index is taken before the noise, so any RX line the noise caused would be
        // counted.
        const int from = Sim.Lines();
        QVERIFY(Line.Write(noise));
        const QByteArray good = request("02");
        // After each kind of noise, the next good request is answered with its own sequence byte
        // and a zero status.
        QCOMPARE(Line.Ask(good).left(2), good.left(1) + '\0');
        QVERIFY(Sim.WaitFor("TX ", 2000, from) > 0);
        // Only the good frame was taken.
        QCOMPARE(Sim.Since(from, "RX "), QStringList{"RX " + spaced(good)});
    }

    void randomNoise()
    {
        // A fixed seed gives the same noise on every run, so a failure can be repeated.
        QRandomGenerator rng(20240611);
        for (int round = 0; round < 20; ++round) {
            // bounded's upper limit is exclusive, so each round writes 1 to 599 random bytes.
            QByteArray noise(static_cast<qsizetype>(rng.bounded(1, 600)), '\0');
            for (char& c : noise)
                c = static_cast<char>(rng.bounded(256));
            QVERIFY(Line.Write(noise));
            // Noise can leave the reader inside a would-be frame header that swallows the
            // next frame's marker, so the agent's retry is allowed once.
            QByteArray answer;
            // At most two attempts of 500 ms each.
            for (int attempt = 0; attempt < 2 && answer.isEmpty(); ++attempt)
                answer = Line.Ask(request("0D"), 500);
            // 1 + 17 is a whole 0D answer, so the line recovered within the two attempts.
            QCOMPARE(answer.size(), 1 + 17);
        }
        // After all twenty rounds, a different request is still answered in full.
        QCOMPARE(Line.Ask(request("02")).size(), 1 + 8);
    }

    void rawBytesReachTheLine()
    {
        // raw puts the given bytes on the line as they are, without framing.
        QCOMPARE(Sim.Command("raw EE 23 01 00 00 EE"), QString("OK raw"));
        QByteArray got;
        QDeadlineTimer deadline(2000);
        // Raw returns as soon as any bytes come, so it is called again until all six are there or
        // 2 s pass.
        while (got.size() < 6 && !deadline.hasExpired())
            got += Line.Raw(100);
        QCOMPARE(spaced(got), QString("EE 23 01 00 00 EE"));
    }

    void reopenedLineStillWorks()
    {
        // Close also empties the reader and the pending bytes, so the reopened line starts fresh.
        Line.Close();
        QVERIFY(Line.Open(Sim.Device));
        // The default info answer shows the simulator kept serving across the close and reopen.
        QCOMPARE(Line.Ask(request("02")).mid(1), Hex("00 02 05 00 00 00 00 00"));
    }

    void settingsFromStdin()
    {
        // compat sets the byte seen in the 0D answer. info takes hex and decimal, so 0x0A 31 comes
        // back as 0A 1F.
        QCOMPARE(Sim.Command("compat 1 3"), QString("OK compat"));
        QCOMPARE(Sim.Command("info 0x0A 31"), QString("OK info"));
        QCOMPARE(Sim.Command("lines 100,2*,#5"), QString("OK lines"));
        QCOMPARE(Line.Ask(request("0D")).mid(1), Hex("00" "0000000001030000" "0000000000000000"));
        QCOMPARE(Line.Ask(request("02")).mid(1), Hex("00" "0A1F0000000000"));
        QCOMPARE(Line.Ask(request("00 0E 00")).mid(1), Hex("000E00" "010A0A00" "020B0000" "0C050000"));
        // "lines none" empties the list, so the 0E read returns only its echo.
        QCOMPARE(Sim.Command("lines none"), QString("OK lines"));
        QCOMPARE(Line.Ask(request("00 0E 00")).mid(1), Hex("000E00"));
        // The shared simulator is put back to its default answers for the slots that follow.
        QCOMPARE(Sim.Command("compat 1 0"), QString("OK compat"));
        QCOMPARE(Sim.Command("info 2 5"), QString("OK info"));
        QCOMPARE(Sim.Command("lines 21-24"), QString("OK lines"));
        QCOMPARE(Line.Ask(request("00 0E 00")).mid(1), Hex("000E00" "02010000" "02020000" "02030000" "02040000"));
    }

    void badControlCommands_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown") << "bogus 1";
        QTest::newRow("silent without argument") << "silent";
        QTest::newRow("negative delay") << "delay -5";
        QTest::newRow("trap record too large") << "trap 300 L x";
        QTest::newRow("trap letter too long") << "trap 1 LL x";
        QTest::newRow("broken escape") << "trap 1 L x\\q";
        QTest::newRow("empty accounting line") << "uct ";
        QTest::newRow("compat one byte") << "compat 1";
        QTest::newRow("info too large") << "info 256 1";
        QTest::newRow("line number too long") << "lines 12345";
        QTest::newRow("line number letter") << "lines 2X";
        QTest::newRow("raw odd digits") << "raw EE 2";
        QTest::newRow("raw not hex") << "raw zz";
    }

    void badControlCommands()
    {
        QFETCH(QString, line);
        // The status is taken before the bad command so it can be compared afterwards.
        const QString before = Sim.Command("status");
        // Every row must be refused with an ERR line.
        QVERIFY2(Sim.Command(line).startsWith("ERR "), qPrintable(line));
        // Nothing changed, and the simulator still answers.
        QCOMPARE(Sim.Command("status").section(" rx=", 0, 0), before.section(" rx=", 0, 0));
        // The line still carries a whole info answer after the refused command.
        QCOMPARE(Line.Ask(request("02")).size(), 1 + 8);
    }

    void optionsAndLink()
    {
        QTemporaryDir dir;
        const QString uct = dir.filePath("uct.txt");
        {
            // The file has a CRLF line and an empty line. Only "first" and "second" come out
            // later, so the CR and the empty line are dropped.
            QFile f(uct);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("first\r\n\r\nsecond\n");
        }
        const QString link = dir.filePath("ttyExchange");
        SimProcess sim;
        // One start sets every option. The answers below show each one applied.
        QVERIFY(sim.Start({"--link", link, "--silent", "--lines", "31,32", "--compat", "2,0", "--info", "1,0",
                           "--trap", "2:F:fax\\nSubject\\nBody", "--uct-file", uct}));
        // --link makes a symlink to the simulator's pseudo-terminal. The line is opened through
        // that link.
        QCOMPARE(QFileInfo(link).symLinkTarget(), sim.Device);
        LineEnd line;
        QVERIFY(line.Open(link));
        // --silent is in force from the start, so the first request gets no answer within 300 ms.
        QCOMPARE(line.Ask(Hex("01 0D"), 300), QByteArray());  // --silent
        QCOMPARE(sim.Command("silent off"), QString("OK silent"));
        // The --compat, --info, --lines and --trap values appear in the answers just as the
        // control commands would set them.
        QCOMPARE(line.Ask(Hex("02 0D")), Hex("02 00" "0000000002000000" "0000000000000000"));
        QCOMPARE(line.Ask(Hex("03 02")), Hex("03 00" "01000000000000"));
        QCOMPARE(line.Ask(Hex("04 00 0E 00")), Hex("04 000E00" "03010000" "03020000"));
        QCOMPARE(line.Ask(Hex("05 00 01 02")), Hex("05 000002") + "Ffax\nSubject\nBody");
        // The accounting file's lines are given one per 04 request, and a third request finds
        // none.
        QCOMPARE(line.Ask(Hex("06 04")), QByteArray("\x06\0first", 7));
        QCOMPARE(line.Ask(Hex("07 04")), QByteArray("\x07\0second", 8));
        QCOMPARE(line.Ask(Hex("08 04")), Hex("08 00"));

        QCOMPARE(sim.Command("quit"), QString("OK quit"));
        QVERIFY(sim.Proc.waitForFinished(5000));
        // quit ends the process normally with exit code 0 and removes the link.
        QCOMPARE(sim.Proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.Proc.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void existingDevice()
    {
        // --device takes any terminal device: here the slave of a pty this test opens.
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The test keeps the master and hands the slave's path to the simulator.
        QVERIFY(master >= 0);
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        const QString slave = QString::fromLocal8Bit(::ptsname(master));
        SimProcess sim;
        // With --device, the first line starts with "DEVICE" and gives the path it was handed.
        QVERIFY(sim.Start({"--device", slave}, "DEVICE"));
        QCOMPARE(sim.Device, slave);
        LineEnd line;
        // Setting Fd gives the master to line, whose destructor closes it.
        line.Fd = master;  // the test plays the agent on the master side
        // LineEnd expects a non-blocking descriptor, as Open would give, so the flag is added
        // here.
        QVERIFY(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) == 0);
        // The answer carries the request's sequence byte 2A and the default info bytes.
        QCOMPARE(line.Ask(Hex("2A 02")), Hex("2A 00 02 05 00 00 00 00 00"));
        QCOMPARE(sim.Command("quit"), QString("OK quit"));
        QVERIFY(sim.Proc.waitForFinished(5000));
    }

    void badOptionsAreRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("bad lines") << QStringList{"--lines", "1,2x"};
        QTest::newRow("bad compat") << QStringList{"--compat", "1"};
        QTest::newRow("bad trap") << QStringList{"--trap", "9"};
        QTest::newRow("missing uct file") << QStringList{"--uct-file", "/nonexistent/uct"};
        QTest::newRow("missing device") << QStringList{"--device", "/nonexistent/tty"};
        QTest::newRow("bad baud") << QStringList{"--baud", "1234"};
        QTest::newRow("stray argument") << QStringList{"extra"};
    }

    void badOptionsAreRefused()
    {
        QFETCH(QStringList, args);
        QProcess p;
        // Each row is a set of options the simulator must reject at start.
        p.start(QStringLiteral(ORVEX_BIN_DIR "/orvex-exchange-sim"), args);
        QVERIFY(p.waitForFinished(5000));
        // A refused start exits non-zero, announces no pseudo-terminal, and writes something to
        // standard error.
        QVERIFY(p.exitCode() != 0);
        QVERIFY(!p.readAllStandardOutput().startsWith("PTY "));
        QVERIFY(!p.readAllStandardError().isEmpty());
    }

    void terminatesOnSignal()
    {
        QTemporaryDir dir;
        const QString link = dir.filePath("tty");
        SimProcess sim;
        QVERIFY(sim.Start({"--link", link}));
        QVERIFY(QFileInfo(link).isSymLink());
        // terminate() sends SIGTERM. The simulator must exit normally and remove its link.
        sim.Proc.terminate();
        QVERIFY(sim.Proc.waitForFinished(5000));
        QCOMPARE(sim.Proc.exitStatus(), QProcess::NormalExit);
        QVERIFY(!QFileInfo(link).isSymLink());
    }

    void cleanupTestCase()
    {
        // The shared simulator is ended with quit and must exit with code 0.
        QCOMPARE(Sim.Command("quit"), QString("OK quit"));
        QVERIFY(Sim.Proc.waitForFinished(5000));
        QCOMPARE(Sim.Proc.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
