// orvex-agent: connects the office telephone exchange to the network.
#include "app/CheckConfigCommand.h"
#include "app/HashPasswordCommand.h"
#include "app/HeadlessFrontEnd.h"
#include "app/ServiceNotifier.h"
#include "app/StandardPorts.h"
#include "base/Desktop.h"
#include "engine/AgentProcess.h"
#include "engine/Engine.h"
#include "status/StatusSettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <memory>

#ifdef ORVEX_HAVE_UI
#include "ui/WindowFrontEnd.h"
#include <QApplication>
#endif

namespace {

// --headless anywhere on the command line forces service mode. Otherwise a UI build runs headless
// only without a desktop, and a build without UI always does.
bool wantsHeadless(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--headless") == 0)
            return true;
#ifdef ORVEX_HAVE_UI
    // No display to open a window on: run as a service.
    return !orvex::DesktopAvailable();
#else
    return true;
#endif
}

int runHeadless(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    orvex::NameAgentApplication(app);
    QCommandLineParser parser;
    orvex::AddAgentOptions(parser);
    parser.process(app);

    orvex::HeadlessPrompt prompt;
    orvex::EngineOptions options;
    options.ConfigPath = parser.value(QStringLiteral("config"));
    // The engine lives on the heap so it can be destroyed at a chosen point, after the status
    // service.
    auto engine = std::make_unique<orvex::TAgentEngine>(options, orvex::StandardPorts(), &prompt);
    orvex::MirrorLogToStdout(*engine);
    orvex::QuitOnTerminationSignals();
    orvex::ServiceNotifier service(*engine);
    engine->FormCreate();
    auto status = std::make_unique<orvex::TStatusService>(*engine);
    status->Start();
    // READY=1 goes out only after FormCreate and the status service's Start have returned.
    service.Ready();
    // A hang-up reload is bracketed by RELOADING=1 and READY=1. The handler refers to the local
    // engine and service, so it is cleared right after the loop ends, before either is destroyed.
    orvex::ReloadOnHangUp([&] {
        service.Reloading();
        engine->Reload();
        service.Reloaded();
    });
    const int rc = app.exec();
    orvex::ReloadOnHangUp({});
    // STOPPING=1 precedes the teardown.
    service.Stopping();
    status.reset();  // it reads the engine: gone before the shutdown sequence
    engine->FormClose();
    engine->FormDestroy();
    engine.reset();
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // A helper for the operator: no engine, no window.
    if (orvex::WantsHashPassword(argc, argv))
        return orvex::RunHashPassword(stdin, stdout, stderr);
    // --hash-password is tested first, then --check-config, so either one replaces starting the
    // agent even when --headless is also given.
    if (orvex::WantsCheckConfig(argc, argv))
        return orvex::RunCheckConfig(argc, argv);
    if (wantsHeadless(argc, argv))
        return runHeadless(argc, argv);
#ifdef ORVEX_HAVE_UI
    return orvex::RunWithWindow(argc, argv, orvex::StandardPorts());
#else
    return runHeadless(argc, argv);
#endif
}
