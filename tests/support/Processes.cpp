/*
 * Runs child processes for tests and follows their output line by line. LineProcess splits
 * standard output into lines and keeps standard error as text. Its waits pump the event loop, so
 * servers in this process keep working. Simulator and Agent build on it: the simulator reports its
 * pseudo-terminal, then takes commands answered by OK or ERR lines; the agent gets its
 * configuration file written before it starts. FreePort and TestIni supply a listening port and
 * the agent's settings.
 */
#include "Processes.h"

#include "TestIni.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <algorithm>
#include <csignal>

namespace orvex::test {

LineProcess::LineProcess()
{
    // Output arrives both through this signal and through the explicit collect() calls in the
    // waits; both feed the same Partial buffer.
    QObject::connect(&Proc, &QProcess::readyReadStandardOutput, [this] { collect(); });
    QObject::connect(&Proc, &QProcess::readyReadStandardError,
                     [this] { Err += QString::fromUtf8(Proc.readAllStandardError()); });
}

LineProcess::~LineProcess()
{
    // Killing on destruction keeps a failed test from leaving its child running.
    if (Proc.state() != QProcess::NotRunning) {
        Proc.kill();
        Proc.waitForFinished(3000);
    }
}

bool LineProcess::Start(const QString& program, const QStringList& args, const QString& workDir)
{
    if (!workDir.isEmpty())
        Proc.setWorkingDirectory(workDir);
    Proc.start(program, args);
    return Proc.waitForStarted(5000);
}

void LineProcess::collect()
{
    Partial += Proc.readAllStandardOutput();
    int nl;
    // Only whole lines are taken: for "ab\r\ncd" the line "ab" is stored and "cd" waits in Partial
    // for its newline.
    while ((nl = Partial.indexOf('\n')) >= 0) {
        Out << QString::fromUtf8(Partial.left(nl)).remove(QLatin1Char('\r'));
        Partial.remove(0, nl + 1);
    }
}

void LineProcess::Pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        // Each wait lasts 1 to 20 ms and never overshoots ms: with ms 50 and 45 elapsed it waits
        // 5.
        Proc.waitForReadyRead(qMax<qint64>(1, qMin<qint64>(20, ms - t.elapsed())));
        collect();
        // Events are processed here so timers and in-process sockets keep running while the child
        // is watched.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

int LineProcess::WaitForMatch(const QRegularExpression& re, int timeoutMs, int from)
{
    QElapsedTimer t;
    t.start();
    int checked = from;
    for (;;) {
        collect();
        // checked persists across rounds, so each line is matched once; the result is an index
        // into Lines().
        for (; checked < Out.size(); ++checked)
            if (re.match(Out[checked]).hasMatch())
                return checked;
        // Lines collected just before the process ended are still checked before -1 is returned.
        if (t.elapsed() >= timeoutMs || Proc.state() == QProcess::NotRunning)
            return -1;
        Pump(10);
    }
}

int LineProcess::WaitFor(const QString& text, int timeoutMs, int from)
{
    // The text is escaped, so it is matched literally anywhere in a line.
    return WaitForMatch(QRegularExpression(QRegularExpression::escape(text)), timeoutMs, from);
}

int LineProcess::Count(const QString& text, int from) const
{
    int n = 0;
    for (int i = from; i < Out.size(); ++i)
        n += Out[i].contains(text) ? 1 : 0;
    return n;
}

void LineProcess::Send(const QString& line)
{
    Proc.write((line + QLatin1Char('\n')).toUtf8());
    Proc.waitForBytesWritten(1000);
}

bool LineProcess::Terminate(int timeoutMs)
{
    if (Proc.state() == QProcess::NotRunning)
        return true;
    ::kill(static_cast<pid_t>(Proc.processId()), SIGTERM);
    QElapsedTimer t;
    t.start();
    // Pumping while waiting keeps collecting what the process prints on its way out. The result is
    // false if it still runs after timeoutMs.
    while (Proc.state() != QProcess::NotRunning && t.elapsed() < timeoutMs)
        Pump(20);
    collect();
    return Proc.state() == QProcess::NotRunning;
}

bool Simulator::Start(const QStringList& extraArgs)
{
    if (!LineProcess::Start(QStringLiteral(ORVEX_BIN_DIR "/orvex-exchange-sim"), extraArgs))
        return false;
    const int i = WaitFor(QStringLiteral("PTY "), 5000);
    if (i < 0)
        return false;
    // Skips "PTY " to keep only the path the simulator announced.
    Pty = Lines().at(i).mid(4).trimmed();
    return true;
}

bool Simulator::Command(const QString& line, int timeoutMs)
{
    // The search starts after the lines already present, so an earlier reply is never taken for
    // this command's reply.
    const int from = Lines().size();
    Send(line);
    const int i = WaitForMatch(QRegularExpression(QStringLiteral("^(OK|ERR) ")), timeoutMs, from);
    return i >= 0 && Lines().at(i).startsWith(QStringLiteral("OK "));
}

QStringList Simulator::Received(int from) const
{
    QStringList out;
    const QStringList all = Lines();
    for (int i = from; i < all.size(); ++i)
        if (all[i].startsWith(QStringLiteral("RX ")))
            out << all[i].mid(3);
    return out;
}

int Simulator::CountReceived(const QString& commandHex, int from)
{
    // Pumping first lets RX lines that are still arriving be counted; each entry is compared from
    // its fourth character on.
    Pump(100);
    int n = 0;
    for (const QString& r : Received(from))
        n += r.mid(3) == commandHex ? 1 : 0;
    return n;
}

bool Agent::Start(const QString& iniText, const QStringList& extraArgs)
{
    QFile f(ConfigPath());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(iniText.toUtf8());
    f.close();
    return LineProcess::Start(QStringLiteral(ORVEX_BIN_DIR "/orvex-agent"),
                              QStringList{QStringLiteral("--headless"), QStringLiteral("--config"), ConfigPath()} + extraArgs,
                              Tmp.path());
}

QStringList Agent::Entries(int from) const
{
    QStringList out;
    const QStringList all = Lines();
    for (int i = from; i < all.size(); ++i) {
        const int at = all[i].indexOf(QStringLiteral("  "));
        // Only the text after the first double space is kept; a line without one is kept whole.
        out << (at >= 0 ? all[i].mid(at + 2) : all[i]);
    }
    return out;
}

void ShowOutput(const char* name, const LineProcess& process)
{
    const QStringList lines = process.Lines();
    qWarning("%s: %lld lines on standard output%s", name, static_cast<long long>(lines.size()),
             lines.isEmpty() ? "" : ", the last ones:");
    // Only the last 30 lines are shown, and at most the last 2000 characters of standard error.
    for (const QString& line : lines.mid(std::max<qsizetype>(0, lines.size() - 30)))
        qWarning("  %s", qPrintable(line));
    if (!process.StdErr().trimmed().isEmpty())
        qWarning("%s on standard error: %s", name, qPrintable(process.StdErr().trimmed().right(2000)));
}

quint16 FreePort()
{
    // Below the kernel's ephemeral range (32768 and up): a port taken from there is handed
    // to the next outgoing connection of any process (the tests running beside this one open
    // hundreds), and the agent that later binds it fails to listen.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // bounded() excludes 32000. The probe server closes on return, so the port was free only
        // at that moment; after 200 failed tries the result is 0.
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer s;
        if (s.listen(QHostAddress::Any, port))
            return port;
    }
    return 0;
}

QString TestIni(const QString& device, quint16 port, const QStringList& keys)
{
    // The caller's keys are appended after these defaults.
    return BuildIni(QStringList{"Set/Port=" + device + ":19200,N,8,1", "Set/IPPort=" + QString::number(port),
                                "Set/ReadUct=0", "Timer/Interval=20", "Timer/MaxTick=10", "Timer/MaxError=3",
                                "Timer/MaxErrorTick=25"}
                    + keys);
}

}  // namespace orvex::test
