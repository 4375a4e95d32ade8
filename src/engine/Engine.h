// The agent engine: start-up and shutdown, the request queue and its tick, the dispatch of
// the exchange's answers, the version check, TRAP forwarding and call accounting.
// It holds no widgets; the window and the headless front end observe its event log.
#pragma once

#include "engine/AgentSettings.h"
#include "engine/ClientPort.h"
#include "engine/ClientTrips.h"
#include "engine/EngineCounters.h"
#include "engine/EventLog.h"
#include "engine/LinkState.h"
#include "engine/MailPort.h"
#include "engine/OperatorPrompt.h"
#include "engine/RequestQueue.h"
#include "engine/SettingsTaker.h"
#include "link/CommPack.h"
#include "link/Data.h"

#include <QByteArrayList>
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

namespace orvex {

class IniFile;
class LogSink;
class TAgentEngine;

// Where the engine finds its configuration and its mail library.
struct EngineOptions {
    QString ConfigPath;         // Agent.ini
    QString MailLibraryPath;    // empty: agentqx beside the executable, then the library path
};

// How the engine makes its TCP gateway (start-up step 4) and its mail gateway (step 12).
// The front ends supply them; a missing one leaves the engine without that gateway.
struct EnginePorts {
    std::function<std::unique_ptr<TClientPort>(TAgentEngine& engine)> MakeClientPort;
    std::function<std::unique_ptr<TMailPort>(TData& pbx, LogSink& log, const bool& extent, const QString& libraryPath)>
        MakeMailPort;
};

class TAgentEngine : public QObject {
    Q_OBJECT
public:
    TAgentEngine(EngineOptions options, EnginePorts ports, OperatorPrompt* prompt = nullptr, QObject* parent = nullptr);
    ~TAgentEngine() override;

    // Start-up and shutdown in their fixed order.
    void FormCreate();
    void FormClose();
    void FormDestroy();
    bool IsCreated() const { return Created; }

    // Request queue and tick.
    void QueueRequest(char kind, int32_t number, const uint8_t* payload, int length);
    void RememberSent(char kind, const uint8_t* data, int length, int32_t number);
    std::unique_ptr<TRequestItem> TakePending(uint8_t sequence);
    void SendToPbx(const QString& prefix, const QString& text, const uint8_t* data, int length);
    // A client's request that the gateway's stores could not answer on its arrival: a read
    // joins an identical read waiting in the queue or on its way (with ShareReads); any
    // other request goes to the exchange at once when the port is open, the line free and
    // nothing waits, and otherwise into the queue. text is the request's description, or null.
    void ForwardClientRequest(int32_t number, const uint8_t* data, int length, const QString& text = QString());
    // The client with this number has gone: it is taken out of every trip at once.
    void ClientLeft(int32_t number);
    // A client asked for line status (switch and group status): the poll runs while clients
    // ask. Gives the time of the ask, a date-time in days.
    double ClientAskedLineStatus();
    double ClientAskedSwitchStatus();
    // When a client asked last; 0 before the first ask.
    double LastLineStatusAsk() const { return LastANRequest; }
    double LastSwitchStatusAsk() const { return LastSWRequest; }
    // The client trips, for the monitoring and the tests; null before start-up.
    const TClientTrips* ClientTrips() const { return Trips.get(); }
    void TimerTickTimer();
    void TimerANTimer();
    void TimerMSGTimer();
    // While the mailbox poll runs: asks the mail gateway every second whether a mailbox
    // changed, and queues the 'M' request at once when one did.
    void TimerMailChangesTimer();
    void TimerSMSTimer();
    void TimerURTimer();
    void TimerSWTimer();
    void CheckANTimeOut();
    void CheckSWTimeOut();

    // Answer dispatch.
    void CommPack1RxChar(QObject* sender, int count);
    void HandleAnswer(uint8_t sequence, const uint8_t* data, int length);
    void HandleLineNumbers(const uint8_t* data, int length);
    void HandleCompatibility(const uint8_t* data, int length);
    void HandleInfo(const uint8_t* data, int length);
    void HandleTrap(const uint8_t* data, int length);
    void HandleUctLine(const uint8_t* data, int length);
    void HandleMessagesWritten(const uint8_t* data, int length);

    // A new serial port chosen by the operator: close, apply, reopen and reconnect.
    // False (status "Nevhodný COM") when the port cannot be set up or opened; a network
    // port still connecting counts as set up.
    bool ChangePort(const QString& portString);
    // The open port failed: logged once, closed, and opened again by TimerReopen.
    void CommPack1Failed(const QString& reason);
    // One quiet attempt to open the lost port again; on success it restarts as a new port.
    void TimerReopenTimer();
    // A port that opens in the background (a network port) has opened: as a reopened port.
    void CommPack1Opened();
    // It could not be opened: logged when it was the first attempt, tried again by TimerReopen.
    void CommPack1OpenFailed(const QString& reason);
    // New settings while the agent runs, from a reload or the settings dialogs: checked
    // whole first (with every part that takes settings), then only what changed is applied,
    // all or nothing. False when anything is wrong: then nothing changed and "!Err" lines
    // name each key and why. On success one "-OK-" line, doneText and the changed keys.
    bool ApplySettings(const TAgentSettings& next, const QString& doneText, const TSettingProblems& readProblems = {});
    // Agent.ini and the mail library's file read again and applied (SIGHUP, systemctl reload).
    bool Reload();
    // The settings the agent runs with.
    const TAgentSettings& Settings() const { return Applied; }
    // Every problem of a set of settings that the engine and the parts that take settings find.
    TSettingProblems CheckSettings(const TAgentSettings& next, const QStringList& changed) const;
    // A part outside the engine (the status server) that takes its share of new settings;
    // the gateways made through EnginePorts take theirs without being added.
    void AddSettingsTaker(TSettingsTaker* taker);
    void RemoveSettingsTaker(TSettingsTaker* taker);
    // Starts a timer that is not running; an interval of 0 or less means it never fires.
    // Every start of an engine timer goes through here.
    static void EnableTimer(QTimer& timer);
    // Stop and resume from the menu.
    void SetProcessing(bool running);
    bool IsProcessing() const { return TimerTick.isActive(); }
    TLinkState LinkState() const { return Link; }
    // When the link came into that state: a date-time in days; 0 before start-up.
    double LinkStateSince() const { return LinkSince; }

    // The port the operator chose could not be written to Agent.ini: the mail polls stop,
    // the port closes, and the new port is kept without being opened.
    void KeepUnsavedPort(const QString& portString);
    // A port the operator chose that did not open is not retried: it waits for the next choice.
    void StopReopening() { TimerReopen.stop(); }
    // [Set] ReadUct was switched: the accounting poll runs exactly while it is on.
    void FollowReadUct();

    // What the gateways, the status server and the window read of the engine's state.
    int CurrentCommState() const { return CommState; }
    int QueuedRequests() const { return RequestQueue ? RequestQueue->Count() : 0; }
    const EngineCounters& EngineFigures() const { return Counters; }
    const TCommPack& SerialPort() const { return CommPack1; }
    // The exchange's tables and the call-accounting lines held for clients; null before start-up.
    const TData* ExchangeData() const { return PbxData.get(); }
    const QByteArrayList* AccountingLines() const { return UctLines.get(); }
    // The number of the first line held and the number after the last one.
    int32_t AccountingFirst() const { return UctFirst; }
    int32_t AccountingTotal() const { return UctTotal; }
    // The gateways made through EnginePorts; null when there is none.
    TClientPort* ClientGateway() const { return Gateway.get(); }
    TMailPort* MailGateway() const { return Mail602.get(); }

    void WriteLog(const QString& prefix, const QString& text) { Log.WriteLog(prefix, text); }
    void ShowStatus(const QString& prefix, const QString& text) { Log.ShowStatus(prefix, text); }

    // The exchange answers and has not been declared unavailable.
    bool LinkUp() const { return CommPack1.Connected() && Link == TLinkState::Answering; }
    // "X.YY" from the information answer; empty until it has arrived.
    QString ExchangeVersion() const;

    const EngineOptions& Options() const { return Opts; }
    OperatorPrompt* Prompt() const { return PromptSink; }
    void SetPrompt(OperatorPrompt* prompt) { PromptSink = prompt; }

    // Engine state, named after the Agent.ini keys where they have one.
    QString PortSettings;
    int IPPort = 1234;
    QString IPAddress;        // [Set] IPAddress: where the TCP server listens; empty: everywhere
    QString AllowedClients;   // [Set] AllowedClients: the peers it serves; empty: all
    QString ReadOnlyClients;  // [Set] ReadOnlyClients: peers that may only read; empty: none
    bool ComIn = false;
    bool ComOut = false;
    bool TcpIpIn = false;
    bool TcpIpOut = false;
    bool ComLocOut = false;
    bool ComPureIn = false;
    bool Extent = false;
private:
    friend struct TEngineTestSeam;  // the tests' way to set up and look at the state below
    bool ExchangeLost = false;
    int CommState = 0;
    int TickCount = 0;
public:
    int MaxTick = 9;
    int MaxErrorTick = 600;
private:
    int ErrorCount = 0;
public:
    int MaxError = 6;
    int MaxCache = 0;
    int ANTimeOut = 0;
    int SWTimeOut = 0;
    // [Set] ShareReads: identical client reads share one trip to the exchange, and a queued
    // client request looks in the snapshots and the cache again when its turn comes.
    bool ShareReads = true;
    bool ReadUct = false;
    bool SendUct = false;
    QString UctFile;
private:
    int32_t UctFirst = 0;
    int32_t UctTotal = 0;
    // The last append failed: the next line is the exchange's repeat of the last one held.
    bool UctAwaitingRepeat = false;
public:
    int URInterval = 0;
    int URIntervalBezDat = 0;
private:
    uint8_t PacketSeq = 1;
    bool TickBusy = false;

    EngineCounters Counters;
public:
    // The log and status line every layer writes into through the log's own operations.
    EventLog Log;
private:
    TCommPack CommPack1;
    QTimer TimerTick;
    QTimer TimerAN;
    QTimer TimerMSG;
    QTimer TimerMailChanges;  // runs always; acts only while TimerMSG is enabled
    QTimer TimerSMS;
    QTimer TimerUR;
    QTimer TimerSW;
    QTimer TimerReopen;  // runs while the configured port is closed after a failure

    std::unique_ptr<TSentList> SentList;
    std::unique_ptr<TRequestQueue> RequestQueue;
    std::unique_ptr<QByteArrayList> UctLines;
    std::unique_ptr<TData> PbxData;
    std::unique_ptr<TMailPort> Mail602;
    std::unique_ptr<TClientPort> Gateway;

public:
    static constexpr int WorkBufferSize = 2048;
    // Most response cache slots [Set] MaxCache may ask for (about 54 MB of them).
    static constexpr int MaxCacheBound = 100000;
    static constexpr int ReopenInterval = 5000;  // ms between attempts to open a lost port

signals:
    // The tick was stopped or resumed (menu caption follows it).
    void ProcessingChanged(bool running);
    // The port opened or closed, the exchange answered, or it was declared unavailable.
    void LinkStateChanged(orvex::TLinkState state);

private:
    void readConfiguration(const TAgentSettings& ini);
    std::vector<TSettingsTaker*> settingsTakers() const;
    void takeEngineSettings(const TAgentSettings& next, const QStringList& changed);
    void queueStartRequests();
    void sendOwnRequest(char kind, const QString& caption, bool quietWhileErrors);
    // The one way a client's request goes to the exchange, from the gateway or the queue.
    void sendClientRequest(std::unique_ptr<TRequestItem> item, QString text);
    void fileSent(char kind, std::unique_ptr<TRequestItem> item);
    bool answerQueuedFromStores(const TRequestItem& item);
    void answerClients(uint8_t sequence, const TRequestItem& r, const uint8_t* data, int length);
    void requeueTripOnTheLine();
    bool takeFirstRequest();
    void tickReady();
    void takeNextRequestNow();
    void tickWaiting(bool ownRequest);
    void tickUnavailable();
    void pollTimer(char kind, const QString& text);
    void stopTick();
    void setLinkState(TLinkState state);
    bool openPort();
    void restartOnNewPort();
    // The lost port is open again: "-OK-" now, or with its first frame when it has been
    // failing before a frame ever came from it.
    void reopened();
    // A frame from the port during an outage: the outage is over.
    void portDelivered();
    void forgetOutage();

    EngineOptions Opts;
    EnginePorts Ports;
    TAgentSettings Applied;
    std::vector<TSettingsTaker*> Takers;
    OperatorPrompt* PromptSink = nullptr;
    bool Created = false;
    bool Destroyed = false;
    bool OutageLogged = false;  // the port's loss is in the log and no frame came since
    bool QuietReopen = false;   // it failed again before a frame: opening it again is no news
    bool OpenOwed = false;      // it opened quietly; "-OK-" waits for its first frame
    bool Dispatching = false;     // an answer is being handled; receive events wait
    bool FiledForNextPacket = false;  // RememberSent filed the packet SendToPbx writes next
    bool RxPending = false;
    std::unique_ptr<TClientTrips> Trips;  // every client request from arrival to answer
    double LastANRequest = 0;  // the last client ask for line status, a date-time in days
    double LastSWRequest = 0;  // the same for switch and group status
    TLinkState Link = TLinkState::PortClosed;
    double LinkSince = 0;
    uint8_t Work[WorkBufferSize];
};

// The caption of a request kind, shown in the status bar and the log.
QString RequestCaption(char kind);

}  // namespace orvex
