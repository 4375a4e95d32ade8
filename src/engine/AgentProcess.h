// What the agent's process needs whichever front end it runs: its name and version, its
// command-line options, and an orderly end on SIGINT/SIGTERM (Ctrl+C or close on Windows).
#pragma once

#include <functional>

class QCommandLineParser;
class QCoreApplication;

namespace orvex {

void NameAgentApplication(QCoreApplication& app);
// --config FILE, --headless, --check-config, --hash-password, --help, --version.
void AddAgentOptions(QCommandLineParser& parser);
// Makes the termination signals quit the application's event loop, so that the close
// handler and the whole shutdown sequence run; SIGXFSZ is ignored, so that a file size
// limit fails a write instead of ending the agent. Call after the application object exists.
void QuitOnTerminationSignals();
// After QuitOnTerminationSignals: SIGHUP calls reload from the event loop (never from the
// signal handler). Where there is no SIGHUP, nothing.
void ReloadOnHangUp(std::function<void()> reload);

}  // namespace orvex
