// Start-up, configuration and shutdown of the engine, in their fixed order.
#include "engine/Engine.h"

#include "base/Clock.h"
#include "base/IniFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>

namespace orvex {

// Wires every timer and every port signal to its handler, but starts only TimerMailChanges; the
// other timers start later through FormCreate or EnableTimer, so the engine sends nothing until
// FormCreate has run.
TAgentEngine::TAgentEngine(EngineOptions options, EnginePorts ports, OperatorPrompt* prompt, QObject* parent)
    : QObject(parent), Log(this), CommPack1(this), Opts(std::move(options)), Ports(std::move(ports)), PromptSink(prompt)
{
    // With no path given, Agent.ini is looked for in the executable's directory.
    if (Opts.ConfigPath.isEmpty())
        Opts.ConfigPath = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Agent.ini"));
    Counters.StartedMs = QDateTime::currentMSecsSinceEpoch();
    // A starting value only: readConfiguration replaces it with [Timer] Interval during
    // FormCreate.
    TimerTick.setInterval(100);
    connect(&TimerTick, &QTimer::timeout, this, &TAgentEngine::TimerTickTimer);
    connect(&TimerAN, &QTimer::timeout, this, &TAgentEngine::TimerANTimer);
    connect(&TimerMSG, &QTimer::timeout, this, &TAgentEngine::TimerMSGTimer);
    TimerMailChanges.setInterval(1000);
    connect(&TimerMailChanges, &QTimer::timeout, this, &TAgentEngine::TimerMailChangesTimer);
    // Runs from construction to the end and is never stopped in this file; whether it acts is
    // decided by its handler.
    TimerMailChanges.start();
    connect(&TimerSMS, &QTimer::timeout, this, &TAgentEngine::TimerSMSTimer);
    connect(&TimerUR, &QTimer::timeout, this, &TAgentEngine::TimerURTimer);
    connect(&TimerSW, &QTimer::timeout, this, &TAgentEngine::TimerSWTimer);
    // Every receive event goes to CommPack1RxChar, which keeps a second event from nesting inside
    // a running dispatch.
    connect(&CommPack1, &TCommPack::RxChar, this, &TAgentEngine::CommPack1RxChar);
    TimerReopen.setInterval(ReopenInterval);
    connect(&TimerReopen, &QTimer::timeout, this, &TAgentEngine::TimerReopenTimer);
    connect(&CommPack1, &TCommPack::PortFailed, this, &TAgentEngine::CommPack1Failed);
    connect(&CommPack1, &TCommPack::Opened, this, &TAgentEngine::CommPack1Opened);
    connect(&CommPack1, &TCommPack::OpenFailed, this, &TAgentEngine::CommPack1OpenFailed);
    // Port notices go into the log with their own prefix and text, unchanged.
    connect(&CommPack1, &TCommPack::Notice, this, [this](const QString& prefix, const QString& text) { WriteLog(prefix, text); });
}

TAgentEngine::~TAgentEngine()
{
    // FormDestroy guards itself with Created and Destroyed, so an engine already destroyed, or
    // never started, does nothing more here.
    if (Created && !Destroyed)
        FormDestroy();
}

// Called from FormCreate after the TCP gateway is opened and before the port is opened, so the
// cache size, the log flags and the timer intervals are all set before the first request is
// queued.
void TAgentEngine::readConfiguration(const TAgentSettings& ini)
{
    const QString set = QStringLiteral("Set"), log = QStringLiteral("Log"), timer = QStringLiteral("Timer");
    ComIn = ini.ReadBool(log, QStringLiteral("Com_In"), true);
    ComPureIn = ini.ReadBool(log, QStringLiteral("Com_PureIn"), true);
    ComOut = ini.ReadBool(log, QStringLiteral("Com_Out"), false);
    ComLocOut = ini.ReadBool(log, QStringLiteral("Com_LocOut"), false);
    TcpIpIn = ini.ReadBool(log, QStringLiteral("TCP/IP_In"), true);
    TcpIpOut = ini.ReadBool(log, QStringLiteral("TCP/IP_Out"), false);
    Extent = ini.ReadBool(log, QStringLiteral("Extent"), false);
    // Example: Interval=0 is logged as invalid and the tick runs every 100 ms.
    int tick = ini.ReadInteger(timer, QStringLiteral("Interval"), 100);
    if (tick <= 0) {
        // Without the tick nothing would ever go to the exchange.
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná hodnota [Timer] Interval=%1, použita výchozí 100").arg(tick));
        tick = 100;
    }
    // Setting an interval restarts a running timer: one whose interval stays is left alone.
    const auto setInterval = [](QTimer& t, int ms) {
        if (t.interval() != ms)
            t.setInterval(ms);
    };
    setInterval(TimerTick, tick);
    // A poll interval of 0 or less means the poll never fires; it is kept as 0, since newer Qt
    // turns a negative interval into 1 ms.
    const auto pollInterval = [&](const char* key, int fallback) {
        // Example: ANInterval=-5 becomes 0, and EnableTimer then never starts TimerAN.
        return std::max(0, ini.ReadInteger(timer, QLatin1String(key), fallback));
    };
    setInterval(TimerAN, pollInterval("ANInterval", 600));
    ANTimeOut = ini.ReadInteger(timer, QStringLiteral("ANTimeOut"), 10);
    setInterval(TimerSMS, pollInterval("TrapInterval", 5000));
    setInterval(TimerMSG, pollInterval("MSGInterval", 11000));
    URInterval = pollInterval("URInterval", 1000);
    setInterval(TimerUR, URInterval);
    // Only stored here; no timer's interval is set from it in this file.
    URIntervalBezDat = pollInterval("URIntervalBezDat", 3000);
    setInterval(TimerSW, pollInterval("SWInterval", 600));
    SWTimeOut = ini.ReadInteger(timer, QStringLiteral("SWTimeOut"), 10);
    MaxTick = ini.ReadInteger(timer, QStringLiteral("MaxTick"), 9);
    MaxError = ini.ReadInteger(timer, QStringLiteral("MaxError"), 6);
    MaxErrorTick = ini.ReadInteger(timer, QStringLiteral("MaxErrorTick"), 600);
    MaxCache = ini.ReadInteger(set, QStringLiteral("MaxCache"), 110);
    // Example: MaxCache=200000 is logged and capped at 100000.
    if (MaxCache > MaxCacheBound) {
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Příliš velká hodnota [Set] MaxCache=%1, použita mez %2")
                                             .arg(MaxCache)
                                             .arg(MaxCacheBound));
        MaxCache = MaxCacheBound;
    }
    ShareReads = ini.ReadBool(set, QStringLiteral("ShareReads"), true);
    ReadUct = ini.ReadBool(set, QStringLiteral("ReadUct"), true);
    SendUct = ini.ReadBool(set, QStringLiteral("SendUct"), false);
    UctFile = ini.ReadString(set, QStringLiteral("UctFile"), QStringLiteral("DATA.NEW"));
}

// A second call returns at once, because Created is set before anything else is done.
void TAgentEngine::FormCreate()
{
    if (Created)
        return;
    Created = true;
    WriteLog(QStringLiteral("----"), QStringLiteral("Start Orvex Agent ----"));

    IniFile ini(Opts.ConfigPath);
    // Checked before Load, so a missing file (the operator is asked to go through the settings)
    // can be told apart from a file that exists but fails to read (only logged).
    const bool exists = QFileInfo::exists(Opts.ConfigPath);
    ini.Load();
    Applied = TAgentSettings::FromIni(ini);
    if (!exists && PromptSink)
        PromptSink->MissingConfig(QStringLiteral("Neexistuje soubor Agent.ini\nProjděte položky v menu Nastavení"),
                                  QStringLiteral("Upozornění"));
    // A file that is there but cannot be read is no missing file: no question, but the
    // operator learns why the defaults apply.
    if (!ini.ReadError().isEmpty())
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba čtení konfigurace %1: %2, platí výchozí hodnoty")
                                             .arg(QDir::toNativeSeparators(Opts.ConfigPath), ini.ReadError()));

    PortSettings = ini.ReadString(QStringLiteral("Set"), QStringLiteral("Port"), QStringLiteral("COM2:19200,N,8,1"));
    IPPort = ini.ReadInteger(QStringLiteral("Set"), QStringLiteral("IPPort"), 1234);
    IPAddress = ini.ReadString(QStringLiteral("Set"), QStringLiteral("IPAddress"), QString());
    AllowedClients = ini.ReadString(QStringLiteral("Set"), QStringLiteral("AllowedClients"), QString());
    ReadOnlyClients = ini.ReadString(QStringLiteral("Set"), QStringLiteral("ReadOnlyClients"), QString());

    if (Ports.MakeClientPort)
        Gateway = Ports.MakeClientPort(*this);
    QString socketError;
    // Fails too when no gateway was made; then socketError stays empty and the status line shows
    // only the prefix.
    if (Gateway && Gateway->Open(IPPort, &socketError)) {
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření socketu TCP/IP"));
    } else {
        Log.SetStatusText(QStringLiteral("Chyba socketu:") + socketError);
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba otevření socketu TCP/IP"));
    }

    readConfiguration(Applied);

    // A network port that is still connecting is neither success nor failure here: CommPack1Opened
    // or CommPack1OpenFailed carries on later, so TimerReopen starts only on an outright failure.
    if (openPort()) {
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
    } else if (!CommPack1.Opening()) {
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba otevření sériového portu ") + PortSettings);
        TimerReopen.start();  // a device plugged in later is taken up by itself
    }
    // setLinkState ignores a state equal to the current one; the link starts out as PortClosed, so
    // without this line LinkSince would stay 0 when the port stays closed.
    LinkSince = Now();  // the state below holds from now, even when it is the one it was made with
    setLinkState(CommPack1.Connected() ? TLinkState::Waiting : TLinkState::PortClosed);

    SentList = std::make_unique<TSentList>();
    RequestQueue = std::make_unique<TRequestQueue>();
    // Trips is given the queue, so it is made after the queue; FormDestroy resets it first for the
    // same reason.
    Trips = std::make_unique<TClientTrips>(*RequestQueue);
    queueStartRequests();
    UctLines = std::make_unique<QByteArrayList>();
    PbxData = std::make_unique<TData>();
    // A cache of 0 also turns off CacheStore in HandleAnswer, so an engine without a gateway, or
    // whose allocation failed, never tries to store answers.
    if (!Gateway || !Gateway->AllocateCache(MaxCache))
        MaxCache = 0;

    // Made after PbxData, because the mail gateway is handed the exchange tables, the log and
    // Extent.
    if (Ports.MakeMailPort)
        Mail602 = Ports.MakeMailPort(*PbxData, Log, Extent, Opts.MailLibraryPath);
    if (Mail602) {
        Mail602->ReadSettings(ini);
        Mail602->InitCommunication();
    }

    if (Mail602 && Mail602->IsActive())
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Inicializace Mail602"));
    else
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba při inicializaci Mail602"));

    // The tick starts last, once the queue holds the start requests and both gateways exist.
    EnableTimer(TimerTick);
    emit ProcessingChanged(true);
}

// Compatibility, information and line numbers, in this order; the line-numbers answer is what
// starts the mailbox, TRAP and accounting polls.
void TAgentEngine::queueStartRequests()
{
    QueueRequest('C', 0, nullptr, 0);
    QueueRequest('I', 0, nullptr, 0);
    QueueRequest('V', 0, nullptr, 0);
}

// Stops the mail library's actions and the tick only: the port, the polls and the stores stay, so
// a later FormDestroy still has the means to write to the exchange.
void TAgentEngine::FormClose()
{
    if (Mail602)
        Mail602->StopActions();
    stopTick();
}

void TAgentEngine::FormDestroy()
{
    if (!Created || Destroyed)
        return;
    // Set first: a dispatch loop that is running breaks out as soon as it sees this flag.
    Destroyed = true;

    // The line counters are cleared and a mailbox-reset request is built in Work, then flushed
    // while the port is still open, so it goes out before Close.
    if (PbxData) {
        PbxData->ClearLineCounters();
        const int n = PbxData->MessagesRequest(Work);
        SendToPbx(QStringLiteral(">COM"), QStringLiteral("Nulování obsahu schránek"), Work, n);
        CommPack1.Flush();
    }
    stopTick();
    TimerReopen.stop();
    TimerAN.stop();
    TimerSMS.stop();
    TimerMSG.stop();
    TimerSW.stop();
    TimerUR.stop();
    SentList.reset();
    // Trips goes before RequestQueue, which it was given; Mail602 goes before PbxData, which it
    // was handed.
    Trips.reset();
    RequestQueue.reset();
    UctLines.reset();
    CommPack1.Close();
    setLinkState(TLinkState::PortClosed);
    Log.Clear();
    if (Gateway)
        Gateway->Close();
    if (Mail602)
        Mail602->DoneCommunication();
    Mail602.reset();
    PbxData.reset();
    Gateway.reset();
}

void TAgentEngine::stopTick()
{
    // ProcessingChanged(false) is emitted only when the tick was actually running, so repeated
    // stops send no signal.
    const bool was = TimerTick.isActive();
    TimerTick.stop();
    if (was)
        emit ProcessingChanged(false);
}

void TAgentEngine::setLinkState(TLinkState state)
{
    // A repeated state changes neither LinkSince nor emits LinkStateChanged.
    if (state == Link)
        return;
    Link = state;
    LinkSince = Now();
    emit LinkStateChanged(state);
}

void TAgentEngine::SetProcessing(bool running)
{
    // A request for the state the tick already has does nothing, so observers get no duplicate
    // ProcessingChanged.
    if (running == TimerTick.isActive())
        return;
    if (running)
        EnableTimer(TimerTick);
    else
        TimerTick.stop();
    emit ProcessingChanged(running);
}

// Unlike ChangePort, nothing is reopened and the link state is left as it is; the new string waits
// in PortSettings for the next open.
void TAgentEngine::KeepUnsavedPort(const QString& portString)
{
    TimerMSG.stop();
    TimerSMS.stop();
    CommPack1.Close();
    PortSettings = portString;
}

bool TAgentEngine::ChangePort(const QString& portString)
{
    // Order matters: the mail polls stop (the line-numbers answer restarts them) and the trip on
    // the line is requeued before the old port's filed sequence becomes meaningless.
    TimerReopen.stop();  // the operator's port replaces the one being waited for
    forgetOutage();
    TimerMSG.stop();
    TimerSMS.stop();
    CommPack1.Close();
    requeueTripOnTheLine();
    PortSettings = portString;
    if (!openPort()) {
        setLinkState(TLinkState::PortClosed);
        if (CommPack1.Opening()) {
            Log.SetStatusText(QString());
            return true;  // CommPack1Opened goes on from here
        }
        Log.SetStatusText(QStringLiteral("Nevhodný COM"));
        return false;
    }
    restartOnNewPort();
    return true;
}

bool TAgentEngine::openPort()
{
    // The settings string is applied on every open, so PortSettings always decides which port is
    // opened.
    CommPack1.Set(PortSettings);
    return CommPack1.Open();
}

// What a new port starts with: the engine ready, the exchange asked again, no errors counted.
// The exchange behind it is checked before the client requests that waited for it go out.
// The mailbox and TRAP polls start again with the line-numbers answer.
void TAgentEngine::restartOnNewPort()
{
    setLinkState(TLinkState::Waiting);
    Log.SetStatusText(QString());
    // Frees the line: a request cut off by the port change no longer blocks the tick.
    CommState = 0;
    if (RequestQueue)
        RequestQueue->QueueOwnFirst("CIV");
    ErrorCount = 0;
}

void TAgentEngine::EnableTimer(QTimer& timer)
{
    // Never restarts a running timer, and never starts one with an interval of 0 or less.
    if (!timer.isActive() && timer.interval() > 0)
        timer.start();
}

}  // namespace orvex
