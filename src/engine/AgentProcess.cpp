/*
 * Sets up the agent process: its name and version, its command-line options, and its reaction to
 * termination signals. On Unix a signal handler only writes the signal number into a socket pair;
 * a notifier on the other end, running in the event loop, quits the application or, for SIGHUP,
 * calls the reload function. QuitOnTerminationSignals must run first, once the application exists,
 * because ReloadOnHangUp does nothing until the pair is created. On Windows a console control
 * event queues a quit.
 */
#include "engine/AgentProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace orvex {

namespace {
#ifdef Q_OS_UNIX
// A signal only writes its number as a byte; the event loop reads it and quits, so
// shutdown runs normally, or reloads the settings (SIGHUP).
int signalPipe[2] = {-1, -1};
// Set by ReloadOnHangUp and called from the event loop, never from the signal handler.
std::function<void()> onHangUp;

// The handler calls only write, which is async-signal-safe, because it interrupts arbitrary code.
void onSignal(int signal)
{
    const char c = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}
#else
// Windows runs this on a thread of its own, so quit is queued to the application's thread;
// returning TRUE marks the event handled.
BOOL WINAPI onConsoleEvent(DWORD)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    return TRUE;
}
#endif
}  // namespace

void NameAgentApplication(QCoreApplication& app)
{
    app.setApplicationName(QStringLiteral("orvex-agent"));
    app.setApplicationVersion(QStringLiteral(ORVEX_VERSION_TEXT));
}

void AddAgentOptions(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral("Orvex Agent: the exchange's link to the office network."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("config"), QStringLiteral("Configuration file (default: Agent.ini beside the program)."),
                      QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Run without a window; log lines go to standard output.")});
    parser.addOption({QStringLiteral("check-config"),
                      QStringLiteral("Read the configuration as start-up would, print every problem, and exit (0: none).")});
    parser.addOption({QStringLiteral("hash-password"),
                      QStringLiteral("Read a password from standard input, print its hash for [Set] StatusUsers, and exit.")});
}

void QuitOnTerminationSignals()
{
#ifndef Q_OS_UNIX
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char c = 0;
        // Every byte other than SIGHUP, including SIGINT and SIGTERM, quits, and so does a failed
        // read.
        if (::read(signalPipe[0], &c, 1) == 1 && c == SIGHUP) {
            if (onHangUp)
                onHangUp();
            return;
        }
        QCoreApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A file size limit (ulimit -f, LimitFSIZE=) must not end the agent: a write past it
    // then fails (EFBIG) and is reported like a full disk.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
#endif
}

void ReloadOnHangUp(std::function<void()> reload)
{
#ifdef Q_OS_UNIX
    // Without the pair there is no way to deliver the signal, so SIGHUP keeps its default action
    // of ending the process.
    if (signalPipe[1] < 0)
        return;
    // Stored before the handler is installed, so a hang-up arriving in between finds it set.
    onHangUp = std::move(reload);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
#else
    (void)reload;
#endif
}

}  // namespace orvex
