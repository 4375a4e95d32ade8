// The request queue and the 100 ms tick that works it one request at a time.
#include "engine/Engine.h"

#include "base/Clock.h"

#include <utility>

namespace orvex {

QString RequestCaption(char kind)
{
    switch (kind) {
    case 'A': return QStringLiteral("Čtení Stav linek");
    case 'C': return QStringLiteral("Compatibility");
    case 'I': return QStringLiteral("Informace");
    case 'M': return QStringLiteral("Změny ve schránkách");
    case 'S': return QStringLiteral("Dotaz na TRAP");
    case 'U': return QStringLiteral("Dotaz na účtovací řádek");
    case 'V': return QStringLiteral("Čtení Čísla linek");
    case 'X': return QStringLiteral("Stav spínačů a skupin");
    default: return QString();
    }
}

void TAgentEngine::QueueRequest(char kind, int32_t number, const uint8_t* payload, int length)
{
    if (!RequestQueue)
        return;
    if (kind == 'T') {
        // Queued as it is, whatever else waits or is on the line.
        if (Trips)
            Trips->Arrived(number, payload, length, false, false);
        return;
    }
    RequestQueue->QueueOwn(kind);
}

void TAgentEngine::RememberSent(char kind, const uint8_t* data, int length, int32_t number)
{
    fileSent(kind, SentList ? TRequestItem::Make(kind, number, data, length) : nullptr);
}

void TAgentEngine::fileSent(char kind, std::unique_ptr<TRequestItem> item)
{
    FiledForNextPacket = false;
    if (!SentList)
        return;
    if (item) {
        SentList->Remember(PacketSeq, std::move(item));
        FiledForNextPacket = true;
    }
    if (CommPack1.Connected())
        EngineCounters::Bump(Counters.RequestsSent, kind);
}

std::unique_ptr<TRequestItem> TAgentEngine::TakePending(uint8_t sequence)
{
    if (!SentList)
        return nullptr;
    return SentList->Take(sequence);
}

void TAgentEngine::SendToPbx(const QString& prefix, const QString& text, const uint8_t* data, int length)
{
    ShowStatus(prefix, text);
    if (ComLocOut)
        WriteLog(prefix, text);
    const bool filed = std::exchange(FiledForNextPacket, false);
    if (length != 0 && CommPack1.Connected()) {
        // The exchange answers under this byte: a request filed under it before (256 packets
        // ago, never answered) must not take that answer for its own. Only the record
        // RememberSent filed for this very packet stays.
        if (!filed && SentList)
            SentList->Take(PacketSeq);
        if (Trips)
            Trips->SequenceUsed(PacketSeq);
        if (TRequestItem* item = filed && SentList ? SentList->Find(PacketSeq) : nullptr)
            item->WrittenNs = SteadyNs();
        CommPack1.WritePacket(PacketSeq, data, length);
        ++PacketSeq;  // 8-bit: 255 is followed by 0
    }
}

void TAgentEngine::TimerTickTimer()
{
    if (TickBusy)
        return;
    TickBusy = true;
    if (CommPack1.Connected()) {
        switch (CommState) {
        case 0:
            tickReady();
            break;
        case 1:
            tickWaiting(true);
            break;
        case 2:
            tickUnavailable();
            break;
        case 20:
            tickWaiting(false);
            break;
        default:
            break;
        }
    }
    TickBusy = false;
}

// State 0: the snapshot polls may lapse, then the first queued request goes out. A client
// request answered from the stores instead leaves the line free for the one after it.
void TAgentEngine::tickReady()
{
    CheckANTimeOut();
    CheckSWTimeOut();
    while (RequestQueue && !RequestQueue->IsEmpty() && takeFirstRequest()) {
    }
}

// The line is free as soon as an answer has been handled: the next queued request need
// not wait for the tick. This is the tick's own state-0 step under the tick's own guard,
// so a tick that arrives while it runs returns at once, and nothing happens here while a
// tick is running (the answer came in while the tick let the message loop run).
void TAgentEngine::takeNextRequestNow()
{
    if (TickBusy || CommState != 0 || !TimerTick.isActive() || !CommPack1.Connected())
        return;
    TickBusy = true;
    tickReady();
    TickBusy = false;
}

void TAgentEngine::tickWaiting(bool ownRequest)
{
    if (++TickCount < MaxTick)
        return;
    if (!ownRequest) {
        ++Counters.ClientTimeouts;
        if (Trips)
            Trips->TimedOut();
        CommState = 0;
        return;
    }
    ++Counters.OwnTimeouts;
    ++ErrorCount;
    if (ErrorCount < MaxError) {
        CommState = 0;  // given up; its SentList entry stays for a late answer
        return;
    }
    CommState = 2;
    setLinkState(TLinkState::Unavailable);
    ++Counters.Unavailable;
    if (!ExchangeLost) {
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Ústředna není dostupná"));
        if (Mail602)
            Mail602->SendStatusMail(1);
    }
    TickCount = 0;
}

void TAgentEngine::tickUnavailable()
{
    if (++TickCount < MaxErrorTick)
        return;
    CommState = 0;
    queueStartRequests();
    ErrorCount = 0;
    ExchangeLost = true;
}

void TAgentEngine::sendOwnRequest(char kind, const QString& caption, bool quietWhileErrors)
{
    int n = 0;
    switch (kind) {
    case 'A': n = PbxData->LineStatus(0, Work, 0); break;
    case 'C': n = PbxData->Compatibility(0, Work, 0); break;
    case 'I': n = PbxData->Info(0, Work, 0); break;
    case 'S': n = PbxData->TrapQuery(0, Work, 0); break;
    case 'U': n = PbxData->UctQuery(0, Work, 0); break;
    case 'V': n = PbxData->LineNumbers(0, Work, 0); break;
    case 'X': n = PbxData->SwitchStatus(0, Work, 0); break;
    default: return;
    }
    RememberSent(kind, Work, n, 0);
    if (quietWhileErrors && ErrorCount == 0 && ComLocOut)
        WriteLog(QStringLiteral("<LOC"), caption);
    ShowStatus(QStringLiteral("<LOC"), caption);
    SendToPbx(QStringLiteral(">COM"), caption, Work, n);
    CommState = 1;
    TickCount = 0;
}

// Handles the first queued request. True when it was a client request answered from the
// stores: nothing was sent and the line is still free.
bool TAgentEngine::takeFirstRequest()
{
    bool answered = false;
    TRequestQueue::Entry& first = RequestQueue->Front();
    const char kind = first.Key.isEmpty() ? 0 : first.Key.at(0).toLatin1();
    switch (kind) {
    case 'C':
    case 'I':
    case 'V':
        sendOwnRequest(kind, RequestCaption(kind), true);
        break;
    case 'A':
    case 'S':
    case 'U':
    case 'X':
        sendOwnRequest(kind, RequestCaption(kind), false);
        break;
    case 'M':
        ShowStatus(QStringLiteral("<LOC"), QStringLiteral("Čtení schránek"));
        if (Mail602 && Mail602->ReadMailboxChanges()) {
            const int n = PbxData->MessagesRequest(Work);
            if (Extent)
                WriteLog(QStringLiteral("<602"), TData::DescribePacket(true, Work, n, Work[0], Extent));
            else
                WriteLog(QStringLiteral("<602"), QStringLiteral("Změny ve schránkách"));
            RememberSent('M', Work, n, 0);
            SendToPbx(QStringLiteral(">COM"), QStringLiteral("Změny ve schránkách"), Work, n);
            CommState = 1;
            TickCount = 0;
        } else if (Extent) {
            WriteLog(QStringLiteral("<602"), QStringLiteral("Nejsou změny ve schránkách"));
        }
        break;
    case 'T': {
        std::unique_ptr<TRequestItem> item = std::move(first.Item);
        if (item && answerQueuedFromStores(*item)) {
            Trips->Finished(item->Trip);
            answered = true;
        } else if (item)
            sendClientRequest(std::move(item), QString());
        break;
    }
    default:
        break;  // an unknown kind is dropped unsent
    }
    // The mail library may have let the message loop run; the queue is still ours (TickBusy).
    if (RequestQueue && !RequestQueue->IsEmpty())
        RequestQueue->RemoveFront();
    TickCount = 0;
    return answered;
}

void TAgentEngine::pollTimer(char kind, const QString& text)
{
    if (ComLocOut && TimerTick.isActive())
        WriteLog(QStringLiteral("<LOC"), text);
    QueueRequest(kind, 0, nullptr, 0);
}

void TAgentEngine::TimerANTimer() { pollTimer('A', QStringLiteral("Čtení Stav linek")); }
void TAgentEngine::TimerMSGTimer() { pollTimer('M', QStringLiteral("Čtení schránek")); }
// A new message reaches the exchange about a second after the library has seen it, not
// up to a whole MSGInterval later; a second without changes queues nothing, so nothing
// more goes to the exchange.
void TAgentEngine::TimerMailChangesTimer()
{
    if (TimerMSG.isActive() && Mail602 && Mail602->MailboxChangesWaiting())
        TimerMSGTimer();
}

void TAgentEngine::TimerSMSTimer() { pollTimer('S', QStringLiteral("Dotaz na TRAP")); }
void TAgentEngine::TimerURTimer() { pollTimer('U', QStringLiteral("Dotaz na účtovací řádek")); }
void TAgentEngine::TimerSWTimer() { pollTimer('X', QStringLiteral("Stav spínačů a skupin")); }

void TAgentEngine::CheckANTimeOut()
{
    if (Now() - LastANRequest > ANTimeOut * OneSecondInDays)
        TimerAN.stop();
}

void TAgentEngine::CheckSWTimeOut()
{
    if (Now() - LastSWRequest > SWTimeOut * OneSecondInDays)
        TimerSW.stop();
}

}  // namespace orvex
