// orvex-exchange-sim: plays the telephone exchange on the other end of the agent's serial
// line, on a pseudo-terminal of its own or on a real serial device.
#include "ExchangeModel.h"
#include "Simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace orvex::sim;

namespace {

// Self-pipe for signals: the handler writes one byte to the write end, and main watches the read
// end with a QSocketNotifier that ends the event loop. This keeps the handler down to a single
// write(), which may be called from a signal handler. Both ends stay -1 until pipe2 in main fills
// them.
int SignalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char b = 1;
    // The result is ignored. The pipe is non-blocking, so if it is full the byte is simply lost,
    // and a byte already waiting is enough to end the loop.
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &b, 1);
}

// Exit status 2 marks a bad command line. Failures while setting up the line exit with 1 instead.
[[noreturn]] void usageError(const QString& text)
{
    std::fprintf(stderr, "orvex-exchange-sim: %s\n", qPrintable(text));
    std::exit(2);
}

// Maps a numeric rate to its termios constant. Any rate not in the table, such as 14400 or a zero
// from an unparsable --baud, returns false and leaves *out untouched.
bool speedFor(int baud, speed_t* out)
{
    static const struct {
        int baud;
        speed_t speed;
    } table[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200},
                 {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
    for (const auto& e : table) {
        if (e.baud == baud) {
            *out = e.speed;
            return true;
        }
    }
    return false;
}

// Raw 8N1 at the given speed, no flow control, no modem control.
bool makeRaw(int fd, speed_t speed)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    // cfmakeraw turns off canonical input, echo, signal characters and output processing. The
    // lines after it then pin the frame format to one stop bit, no parity and eight data bits.
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    // CLOCAL ignores the modem status lines and CREAD enables the receiver.
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control off, the bytes 0x11 and 0x13 inside frames pass through as data
    // rather than pausing the line.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A blocking read would return as soon as one byte arrives, with no inter-byte timer. The
    // descriptor is non-blocking anyway.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    // TCSANOW applies the settings at once, without waiting for pending output to drain. On a
    // descriptor that is not a terminal, tcgetattr already fails, which the caller reports as "not
    // a serial device".
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

bool setFlags(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    // The && chain stops at the first failing call. F_SETFL keeps the other status flags and only
    // adds O_NONBLOCK, while F_SETFD sets FD_CLOEXEC as the whole descriptor-flag word.
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Standard input, one control command per line. At its end the simulator keeps running,
// so that it can be started in the background with no input at all.
class ControlInput : public QObject {
public:
    // Watches standard input through the event loop, so commands are handled between frames
    // without a second thread.
    explicit ControlInput(Simulator& sim) : Sim(sim), Notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&Notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    }

private:
    void onReadable()
    {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // An interrupted or empty non-blocking read is transient, so this waits for the next
        // activation.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // End of input (0) or a real error disables the notifier so that a closed stdin does not
        // keep firing. A last line without a newline still runs.
        if (n <= 0) {
            Notifier.setEnabled(false);
            if (!Partial.isEmpty())
                Sim.Control(QString::fromUtf8(Partial));
            Partial.clear();
            return;
        }
        Partial.append(buf, n);
        qsizetype nl;
        // Runs each complete line in order. For a chunk "a\nb\nc", it runs "a" and "b" and keeps
        // "c" until its newline arrives.
        while ((nl = Partial.indexOf('\n')) >= 0) {
            const QByteArray line = Partial.left(nl);
            Partial.remove(0, nl + 1);
            Sim.Control(QString::fromUtf8(line));
        }
        // Bytes past this cap are discarded without ever being run.
        if (Partial.size() > 65536)
            Partial.clear();  // no command is that long
    }

    Simulator& Sim;
    QSocketNotifier Notifier;
    QByteArray Partial;
};

}  // namespace

int main(int argc, char* argv[])
{
    // The application object comes first, because the parser and every socket notifier need it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvex-exchange-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates the Orvex telephone exchange on the far end of the agent's serial line.\n"
        "Prints \"PTY <slave path>\" first (\"DEVICE <path>\" with --device), then RX/TX lines for\n"
        "the frames received and sent (payload in hex, sequence byte first).\n"
        "\n"
        "Commands on standard input, one a line, answered with \"OK <command>\" or \"ERR ...\":\n"
        "  silent on|off           stop or resume answering\n"
        "  delay MS                answer after MS milliseconds (on top of the line's time with --pace)\n"
        "  drop PERCENT            drop this share of the answers (reported as DROP, not TX)\n"
        "  badcrc PERCENT          send this share of the answers with a wrong CRC (BADCRC)\n"
        "  noise BYTES             write this many random bytes in front of every answer\n"
        "  bytewise on|off         write every byte of the line on its own\n"
        "  clear                   end every fault: silent off, delay 0, no drops, no noise\n"
        "  trap R LETTER TEXT      set TRAP record R (TEXT: \\n line feed, \\xHH byte); trap R 0 empties it\n"
        "  uct LINE                queue an accounting line\n"
        "  compat B4 B5            compatibility bytes 4 and 5\n"
        "  info MAJ MIN            version bytes\n"
        "  lines LIST              line numbers, e.g. 21,22,23 or 100-155; \"none\" for no lines\n"
        "  raw HEX...              write these bytes to the line as they are\n"
        "  status                  print a STATE line\n"
        "  quit                    end the simulator"));
    parser.addHelpOption();
    const QCommandLineOption device(QStringLiteral("device"), QStringLiteral("Use this serial device instead of a new pseudo-terminal."), QStringLiteral("path"));
    const QCommandLineOption link(QStringLiteral("link"), QStringLiteral("Also make a symbolic link to the pseudo-terminal's slave."), QStringLiteral("path"));
    const QCommandLineOption baud(QStringLiteral("baud"), QStringLiteral("Line speed (default 19200), 8N1."), QStringLiteral("rate"), QStringLiteral("19200"));
    const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Start without answering (frames are still reported)."));
    const QCommandLineOption delay(QStringLiteral("delay"), QStringLiteral("Answer after this many milliseconds."), QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption pace(QStringLiteral("pace"), QStringLiteral("Answer each frame only after the time it and its answer take on a line of --baud (10 bits a byte)."));
    const QCommandLineOption stamp(QStringLiteral("stamp"), QStringLiteral("End RX and TX lines with \" @\" and the milliseconds since the start."));
    const QCommandLineOption quiet(QStringLiteral("quiet"), QStringLiteral("Do not print RX and TX lines."));
    const QCommandLineOption lines(QStringLiteral("lines"), QStringLiteral("Line numbers, e.g. 21,22,23,24 or 100-155."), QStringLiteral("list"));
    const QCommandLineOption compat(QStringLiteral("compat"), QStringLiteral("Compatibility bytes 4 and 5 (default 1,0)."), QStringLiteral("b4,b5"));
    const QCommandLineOption info(QStringLiteral("info"), QStringLiteral("Version bytes (default 2,5, shown as 2.05)."), QStringLiteral("major,minor"));
    const QCommandLineOption trap(QStringLiteral("trap"), QStringLiteral("Set TRAP record R to letter L and TEXT (\\n for line feeds); repeatable."), QStringLiteral("r:l:text"));
    const QCommandLineOption uctFile(QStringLiteral("uct-file"), QStringLiteral("Queue the lines of this file as accounting lines."), QStringLiteral("file"));
    const QCommandLineOption drop(QStringLiteral("drop"), QStringLiteral("Drop this percentage of the answers."), QStringLiteral("percent"), QStringLiteral("0"));
    const QCommandLineOption badCrc(QStringLiteral("bad-crc"), QStringLiteral("Send this percentage of the answers with a wrong CRC."), QStringLiteral("percent"), QStringLiteral("0"));
    const QCommandLineOption noise(QStringLiteral("noise"), QStringLiteral("Random bytes in front of every answer."), QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption bytewise(QStringLiteral("bytewise"), QStringLiteral("Write every byte of the line on its own."));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Seed of the random faults and noise (default 1)."), QStringLiteral("n"), QStringLiteral("1"));
    parser.addOptions({device, link, baud, pace, stamp, silent, delay, quiet, lines, compat, info, trap, uctFile, drop, badCrc, noise,
                       bytewise, seed});
    // process() handles --help and unknown options itself and exits there.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    // --link names the pseudo-terminal's slave, which does not exist with --device.
    if (parser.isSet(device) && parser.isSet(link))
        usageError(QStringLiteral("--link applies only to the simulator's own pseudo-terminal"));

    ExchangeModel model;
    // Accepts "1,0" or "1, 0" (parts are trimmed) but rejects "1,0,0" or "300,0". The message uses
    // the option's first name, e.g. --compat.
    auto bytePair = [&](const QCommandLineOption& opt, uint8_t* a, uint8_t* b) {
        const QStringList parts = parser.value(opt).split(QLatin1Char(','));
        if (parts.size() != 2 || !ParseByte(parts[0].trimmed(), a) || !ParseByte(parts[1].trimmed(), b))
            usageError(QStringLiteral("--%1 wants two numbers 0..255 separated by a comma").arg(opt.names().first()));
    };
    // Without the option, the model keeps whatever values it starts with.
    if (parser.isSet(compat)) {
        uint8_t a = 0, b = 0;
        bytePair(compat, &a, &b);
        model.SetCompat(a, b);
    }
    if (parser.isSet(info)) {
        uint8_t a = 0, b = 0;
        bytePair(info, &a, &b);
        model.SetInfo(a, b);
    }
    if (parser.isSet(lines)) {
        QString why;
        if (!model.SetLines(parser.value(lines), &why))
            usageError(QStringLiteral("--lines: %1").arg(why));
    }
    for (const QString& t : parser.values(trap)) {
        const qsizetype c1 = t.indexOf(QLatin1Char(':'));
        // The letter must be exactly one character, so the second colon has to sit at c1 + 2. For
        // "0:L:100\nSubject", c1 = 1 and c2 = 3, giving record 0, letter 'L' and text from index
        // 4. With no colon, c1 = c2 = -1 and the check fails. Colons after the second one belong
        // to the text.
        const qsizetype c2 = c1 < 0 ? -1 : t.indexOf(QLatin1Char(':'), c1 + 1);
        uint8_t record = 0;
        QByteArray text;
        if (c2 != c1 + 2 || !ParseByte(t.left(c1), &record) || t.at(c1 + 1).unicode() > 0x7F ||
            !UnescapeText(t.mid(c2 + 1), &text))
            usageError(QStringLiteral("--trap wants R:L:TEXT, e.g. 0:L:100\\nSubject\\nText"));
        const char letter = static_cast<char>(t.at(c1 + 1).unicode());
        // The letter '0' stands for an empty record and becomes the byte 0. Any other ASCII letter
        // is passed as its code.
        model.SetTrap(record, letter == '0' ? 0 : static_cast<uint8_t>(letter), text);
    }
    if (parser.isSet(uctFile)) {
        QFile f(parser.value(uctFile));
        if (!f.open(QIODevice::ReadOnly))
            usageError(QStringLiteral("cannot read %1").arg(f.fileName()));
        // Each line is a copy, so chop strips a CRLF ending from the copy only. Empty lines are
        // skipped and the rest are queued in file order.
        for (QByteArray l : f.readAll().split('\n')) {
            if (l.endsWith('\r'))
                l.chop(1);
            if (!l.isEmpty())
                model.QueueUct(l);
        }
    }
    bool delayOk = false;
    const int delayMs = parser.value(delay).toInt(&delayOk);
    // 600000 ms is the largest accepted delay.
    if (!delayOk || delayMs < 0 || delayMs > 600000)
        usageError(QStringLiteral("--delay wants milliseconds 0..600000"));
    LineFaults faults;
    // Parses an option as an integer within 0..limit. For example, --noise 5000 against the limit
    // 4096 is a usage error.
    auto number = [&](const QCommandLineOption& opt, int limit) {
        bool ok = false;
        const int v = parser.value(opt).toInt(&ok);
        if (!ok || v < 0 || v > limit)
            usageError(QStringLiteral("--%1 wants a number 0..%2").arg(opt.names().first()).arg(limit));
        return v;
    };
    faults.DropPercent = number(drop, 100);
    faults.BadCrcPercent = number(badCrc, 100);
    faults.NoiseBytes = number(noise, 4096);
    faults.Bytewise = parser.isSet(bytewise);
    bool seedOk = false;
    // toUInt fails on negative or non-numeric text, so only 0..4294967295 is accepted.
    const quint32 seedValue = parser.value(seed).toUInt(&seedOk);
    if (!seedOk)
        usageError(QStringLiteral("--seed wants a number"));
    speed_t speed = B19200;
    // No ok flag is needed here: unparsable text gives 0, which speedFor rejects.
    const int baudRate = parser.value(baud).toInt();
    if (!speedFor(baudRate, &speed))
        usageError(QStringLiteral("unsupported --baud %1").arg(parser.value(baud)));

    int lineFd = -1;
    int slaveFd = -1;
    QString path;
    if (parser.isSet(device)) {
        path = parser.value(device);
        // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK keeps
        // open() from waiting for carrier on a serial port.
        lineFd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (lineFd < 0) {
            std::fprintf(stderr, "orvex-exchange-sim: cannot open %s: %s\n", qPrintable(path), std::strerror(errno));
            return 1;
        }
        if (!makeRaw(lineFd, speed)) {
            std::fprintf(stderr, "orvex-exchange-sim: %s is not a serial device: %s\n", qPrintable(path), std::strerror(errno));
            return 1;
        }
    } else {
        char name[256] = {};
        // openpty writes the slave's path into name. lineFd gets the master end, which the
        // simulator reads and writes.
        if (openpty(&lineFd, &slaveFd, name, nullptr, nullptr) != 0) {
            std::fprintf(stderr, "orvex-exchange-sim: openpty: %s\n", std::strerror(errno));
            return 1;
        }
        // The slave stays open here as well: the pty then survives the agent closing
        // and reopening its end.
        if (!makeRaw(slaveFd, speed) || !setFlags(slaveFd)) {
            std::fprintf(stderr, "orvex-exchange-sim: cannot set up %s: %s\n", name, std::strerror(errno));
            return 1;
        }
        path = QString::fromLocal8Bit(name);
    }
    // Needed for the pty master, which openpty leaves blocking. For --device it repeats flags the
    // open already set.
    if (!setFlags(lineFd)) {
        std::fprintf(stderr, "orvex-exchange-sim: fcntl: %s\n", std::strerror(errno));
        return 1;
    }

    QString linkPath;
    if (parser.isSet(link)) {
        linkPath = parser.value(link);
        const QFileInfo fi(linkPath);
        // An existing symbolic link is replaced. A regular file or directory at that path is
        // refused rather than overwritten.
        if (fi.isSymLink())
            QFile::remove(linkPath);
        else if (fi.exists())
            usageError(QStringLiteral("%1 exists and is not a symbolic link").arg(linkPath));
        if (::symlink(QFile::encodeName(path).constData(), QFile::encodeName(linkPath).constData()) != 0) {
            std::fprintf(stderr, "orvex-exchange-sim: cannot link %s: %s\n", qPrintable(linkPath), std::strerror(errno));
            return 1;
        }
    }

    // With SIGPIPE ignored, writing after the reader of standard output has gone returns an error
    // instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The pipe exists before any handler is installed, so the handler always has a valid
    // descriptor to write to.
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "orvex-exchange-sim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    // sa_flags stays zero, so there is no SA_RESTART: an interrupted read returns EINTR, which
    // ControlInput treats as transient.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    QSocketNotifier signalNotifier(SignalPipe[0], QSocketNotifier::Read);
    // All three signals end the loop with status 0, so the cleanup after exec() still runs.
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::exit(0); });

    Simulator sim(lineFd, model);
    sim.SetSilent(parser.isSet(silent));
    sim.SetDelay(delayMs);
    sim.SetQuiet(parser.isSet(quiet));
    sim.SetPace(parser.isSet(pace) ? baudRate : 0);
    sim.SetStamps(parser.isSet(stamp));
    sim.SetFaults(faults);
    sim.SetSeed(seedValue);
    // The queued connection posts the exit to the event loop rather than leaving the loop from
    // inside the Simulator's own call.
    QObject::connect(&sim, &Simulator::QuitRequested, &app, [](int code) { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    // Declared after sim, so it is destroyed before the Simulator it holds a reference to.
    ControlInput control(sim);

    // This line is printed only after the line, the link and the handlers are ready, so whatever
    // reads it can open the path at once.
    PrintLine((parser.isSet(device) ? "DEVICE " : "PTY ") + path.toLocal8Bit());
    const int rc = app.exec();

    // The link is removed only if it still points at this run's slave. A link replaced by
    // something else in the meantime is left alone.
    if (!linkPath.isEmpty() && QFileInfo(linkPath).symLinkTarget() == QFileInfo(path).absoluteFilePath())
        QFile::remove(linkPath);
    ::close(lineFd);
    // slaveFd stays -1 when --device was used.
    if (slaveFd >= 0)
        ::close(slaveFd);
    // The status is 0 after a signal, or whatever code came with QuitRequested.
    return rc;
}
