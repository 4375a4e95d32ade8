/*
 * Runs the --check-config command. It parses the agent's options and reads the settings file named
 * by --config, or Agent.ini beside the executable. It then runs the engine, client, status and
 * mail-library checks, which all append to one list of problems, and prints each problem on
 * standard output. The mail library is checked through a TMail602 built on an empty TData with a
 * log that discards everything.
 */
#include "app/CheckConfigCommand.h"

#include "base/LogSink.h"
#include "engine/AgentProcess.h"
#include "engine/AgentSettings.h"
#include "gateway/ClientSettings.h"
#include "link/Data.h"
#include "mail/Mail602.h"
#include "status/StatusSettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <cstdio>

namespace orvex {

namespace {

void printLine(std::FILE* f, const QString& text)
{
    // Each line is written as UTF-8 and flushed at once, so messages on stdout and stderr keep the
    // order they were written in.
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), f);
    std::fputc('\n', f);
    std::fflush(f);
}

// The library is loaded only to ask it about its file; nothing is logged.
class SilentLog : public LogSink {
public:
    void WriteLog(const QString&, const QString&) override {}
    void ShowStatus(const QString&, const QString&) override {}
};

void checkMailLibrary(const TAgentSettings& settings, TSettingProblems& problems)
{
    QStringList everything{MailLibraryFileName()};
    TData pbx;
    SilentLog log;
    const bool extent = false;
    TMail602 mail(pbx, log, extent);
    // The load error is reported only when a library path is set. CheckSettings runs either way.
    if (!mail.LoadError.isEmpty() && !settings.MailLibraryPath.isEmpty())
        printLine(stderr, QStringLiteral("Knihovnu pošty nelze načíst (%1): její konfiguraci nezkontroluje").arg(mail.LoadError));
    mail.CheckSettings(settings, everything, problems);
}

}  // namespace

bool WantsCheckConfig(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (qstrcmp(argv[i], "--check-config") == 0)
            return true;
    return false;
}

int RunCheckConfig(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    NameAgentApplication(app);
    QCommandLineParser parser;
    AddAgentOptions(parser);
    parser.process(app);
    QString path = parser.value(QStringLiteral("config"));
    // Without --config, the file looked for is Agent.ini in the executable's directory, not the
    // current directory.
    if (path.isEmpty())
        path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Agent.ini"));

    TSettingProblems problems;
    const TAgentSettings settings = TAgentSettings::FromFile(path, &problems);
    // All checks fill the same list, so one run reports every problem found rather than stopping
    // at the first.
    CheckEngineSettings(settings, problems);
    CheckClientSettings(settings, problems);
    CheckStatusSettings(settings, problems);
    checkMailLibrary(settings, problems);

    for (const TSettingProblem& p : problems)
        printLine(stdout, p.Text());
    // Any problem gives exit status 1. Only a clean run prints the confirmation naming the file,
    // in the platform's separators.
    if (!problems.isEmpty())
        return 1;
    printLine(stdout, QStringLiteral("Konfigurace v pořádku: ") + QDir::toNativeSeparators(path));
    return 0;
}

}  // namespace orvex
