// The request queue, the tick and the answer dispatch, driven by hand on a pseudo-terminal
// with a controlled clock: no real time passes between ticks.
#include "EngineTestSeam.h"
#include "EngineFixture.h"
#include "RecordingClient.h"
#include "base/Clock.h"
#include "gateway/TcpGateway.h"

#include <QSignalSpy>
#include <QTest>
#include <limits>

using namespace orvex;
using namespace orvex::test;

// A Qt Test class: each private slot runs as one test, and each slot ending in _data fills rows
// that QFETCH reads in the slot of the same name without the suffix, so one test body runs once
// per row.
class EngineTickTest : public QObject {
    Q_OBJECT
private slots:
    void queueRules();
    void sentListReplacesReusedSequence();
    void startRequestsGoOutBackToBack();
    void clientRequestKeptWhole_data();
    void clientRequestKeptWhole();
    void lineNumbersAnswer_data();
    void lineNumbersAnswer();
    void timeoutAtMaxTickAndAnswerEndsTheRun();
    void errorCountCountsARun_data();
    void errorCountCountsARun();
    void queuedRequestsFollowEachAnswerInQueueOrder();
    void answerLeavesTheNextRequestToTheTick_data();
    void answerLeavesTheNextRequestToTheTick();
    void mailboxPollWithoutChangesWaitsForTheTick();
    void timeOutCountsTicksFromTheSendAfterAnAnswer();
    void restoreIsReportedBeforeTheNextRequest();
    void outageDeclaredOnceRetriedAndRestored();
    void lateAnswerReturnsToReadyWithoutRestore();
    void noLocLineWhileErrorsCounted();
    void closedPortFreezesStateMachine();
    void clientRequestTimesOutWithoutError();
    void versionCheck_data();
    void versionCheck();
    void pollTimersQueueOnceAndSnapshotPollsStop();
    void clientRequestsDoNotPostponeThePoll();
    void timersWithoutIntervalNeverFire_data();
    void timersWithoutIntervalNeverFire();
    void configurationBounds_data();
    void configurationBounds();
    void clientNumbers_data();
    void clientNumbers();
};

namespace {
// Sends a line-numbers request and answers it with these command bytes.
void answerLineNumbers(EngineFixture& fx, const QByteArray& answer)
{
    // Clearing the queue and forcing CommState to 0 (ready) makes the next tick send the 'V'
    // request first, whatever the fixture had queued or was waiting for.
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    Inside(e).CommState = 0;
    e.QueueRequest('V', 0, nullptr, 0);
    fx.Tick();
    // Sending advances PacketSeq after the frame goes out, so the sequence just used is PacketSeq
    // - 1; the uint8_t cast keeps a wrap correct, for example PacketSeq 0 gives 255.
    fx.Answer(uint8_t(Inside(e).PacketSeq - 1), answer);
}
}  // namespace

// The queue keys own requests by their letter and client requests by letter plus client number; a
// repeated own key is dropped, while a repeated client key removes the older entry and appends the
// newer, and a full queue drops from the front.
void EngineTickTest::queueRules()
{
    TRequestQueue q;
    q.QueueOwn('A');
    q.QueueOwn('A');
    // Queuing 'A' a second time leaves a single 'A' entry.
    QCOMPARE(q.Count(), 1);
    const uint8_t first[] = {0, 11, 1};
    const uint8_t second[] = {0, 11, 2};
    q.QueueClient(7, TRequestItem::Make('T', 7, first, 3));
    q.QueueOwn('S');
    q.QueueClient(7, TRequestItem::Make('T', 7, second, 3));
    QCOMPARE(q.Count(), 3);
    // The second T7 now sits last, after 'S', although the first T7 was queued before 'S'.
    QCOMPARE(q.At(0).Key, QString("A"));
    QCOMPARE(q.At(1).Key, QString("S"));
    QCOMPARE(q.At(2).Key, QString("T7"));
    QCOMPARE(q.At(2).Item->Payload[2], uint8_t(2));  // the newer request replaced the older

    TRequestQueue full;
    // Filling the queue with client keys T0 up to T(MaxEntries-1) leaves no room, so queuing 'U'
    // must push an older entry out.
    for (int i = 0; i < TRequestQueue::MaxEntries; ++i)
        full.QueueClient(i, TRequestItem::Make('T', i, first, 3));
    full.QueueOwn('U');
    QCOMPARE(full.Count(), TRequestQueue::MaxEntries);
    // T0 was the oldest entry and is the one dropped, which leaves T1 at the front and 'U' at the
    // back.
    QCOMPARE(full.At(0).Key, QString("T1"));
    QCOMPARE(full.At(full.Count() - 1).Key, QString("U"));

    // A record keeps every byte of the 500-byte client buffer, and never more.
    QByteArray big(600, '\x05');
    // A 600-byte source is cut to the 500-byte limit, and a 300-byte source keeps its own length.
    auto item = TRequestItem::Make('T', 1, reinterpret_cast<const uint8_t*>(big.constData()), big.size());
    QCOMPARE(item->Length, 500);
    QCOMPARE(TRequestItem::Make('T', 1, reinterpret_cast<const uint8_t*>(big.constData()), 300)->Length, 300);
}

// The rows cover lengths below, at and above 256, up to the 500-byte limit, each sent at once or
// after waiting in the queue.
void EngineTickTest::clientRequestKeptWhole_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("queued");
    QTest::newRow("3 bytes, sent at once") << 3 << false;
    QTest::newRow("300 bytes, sent at once") << 300 << false;
    QTest::newRow("3 bytes, queued") << 3 << true;
    QTest::newRow("256 bytes, queued") << 256 << true;
    QTest::newRow("300 bytes, queued") << 300 << true;
    QTest::newRow("500 bytes, queued") << 500 << true;
}

// A client's request reaches the exchange byte for byte with one sequence byte in front, and the
// record filed under that sequence keeps the full length, whether it is sent at once or waits in
// the queue.
void EngineTickTest::clientRequestKeptWhole()
{
    QFETCH(int, length);
    QFETCH(bool, queued);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    if (queued)
        Inside(e).CommState = 20;  // waiting for another answer: the packet has to wait in the queue
    auto client = fx.ConnectClient();
    QVERIFY(client);
    // The request is 01 0B 03 padded to the wanted length, for example three more bytes for a
    // 6-byte row.
    QByteArray request = Hex("01 0B 03");  // a write: the rest is the record
    while (request.size() < length)
        request.append(char(request.size() * 7));
    client->write(request);
    if (queued) {
        // The gateway reads the socket inside the event loop, so the test waits until the request
        // shows up in the queue before it clears the busy state and ticks.
        QVERIFY(fx.WaitUntil([&] { return Inside(e).RequestQueue->Count() == 1; }));
        Inside(e).CommState = 0;
        fx.Tick();
    } else {
        // When the engine is idle the gateway sends the request directly, and CommState 20 shows
        // that it went out.
        QVERIFY(fx.WaitUntil([&] { return Inside(e).CommState == 20; }));
    }
    QCOMPARE(Inside(e).CommState, 20);
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    // Byte 0 of a frame is the packet sequence; the rest must equal the client's bytes exactly.
    QCOMPARE(frames[0].mid(1).toHex(' '), request.toHex(' '));
    const TRequestItem* filed = Inside(e).SentList->Peek(uint8_t(frames[0][0]));
    QVERIFY(filed);
    QCOMPARE(filed->Length, length);
}

// RememberSent files a request under the current PacketSeq, and SendToPbx sends with that sequence
// and then advances it as a uint8_t, so 255 wraps to 0. Filing again under a reused sequence
// replaces the older record.
void EngineTickTest::sentListReplacesReusedSequence()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    Inside(e).PacketSeq = 255;
    const uint8_t req[] = {0x02};
    e.RememberSent('I', req, 1, 0);
    e.SendToPbx(">COM", "Informace", req, 1);
    QCOMPARE(Inside(e).PacketSeq, uint8_t(0));
    e.RememberSent('C', req, 1, 0);
    e.SendToPbx(">COM", "x", req, 1);
    QCOMPARE(Inside(e).PacketSeq, uint8_t(1));
    // Sequence 255 used again: the old request is released and replaced.
    Inside(e).PacketSeq = 255;
    e.RememberSent('A', req, 1, 0);
    QCOMPARE(Inside(e).SentList->Peek(255)->Kind, 'A');
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 2);
    QCOMPARE(uint8_t(frames[0][0]), uint8_t(255));
    // The two frames carry the sequences they were sent with, 255 and then 0, which confirms the
    // wrap.
    QCOMPARE(uint8_t(frames[1][0]), uint8_t(0));
}

// The fixture starts with three requests queued. One tick sends the first, and each answer sends
// the next at once with TickCount reset, so no tick is spent between them.
void EngineTickTest::startRequestsGoOutBackToBack()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    QCOMPARE(Inside(e).RequestQueue->Count(), 3);
    // The first byte of each expected frame is its sequence, 1 to 3, and the answer is matched by
    // that byte.
    const QByteArray expected[] = {Hex("01 0D"), Hex("02 02"), Hex("03 00 0E 00")};
    const QByteArray answers[] = {Hex("00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"),
                                  Hex("00 02 05 00 00 00 00 00"), Hex("00 0E 00 02 01 00 00 02 02 00 00")};
    // Only the first needs a tick: each answer sends the next request at once.
    fx.Tick();
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(Inside(e).CommState, 1);
        QCOMPARE(Inside(e).TickCount, 0);
        const auto frames = fx.TakeFrames();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].toHex(' '), expected[i].toHex(' '));
        fx.Tick();  // waiting: the tick counts
        QCOMPARE(Inside(e).TickCount, 1);
        fx.Answer(uint8_t(expected[i][0]), answers[i]);
    }
    QCOMPARE(Inside(e).CommState, 0);
    QVERIFY(Inside(e).RequestQueue->IsEmpty());
    QVERIFY(fx.TakeFrames().isEmpty());
    QCOMPARE(Inside(e).PbxData->LineCount, uint8_t(2));
    QCOMPARE(QByteArray(Inside(e).PbxData->Lines[1].Number), QByteArray("22"));
    QVERIFY(fx.LogLines().contains("<COM Načtena čísla linek"));
    QCOMPARE(Inside(e).ErrorCount, 0);
}

// Client requests wait in CommState 20 and own requests wait in CommState 1; each answer sends the
// next queued entry in queue order. The step that sends the next request also stops a line-status
// poll whose last client ask is older than ANTimeOut.
void EngineTickTest::queuedRequestsFollowEachAnswerInQueueOrder()
{
    EngineFixture fx({"Log/Com_Out=1", "Timer/ANTimeOut=2"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const uint8_t read7[] = {0x00, 0x0B, 0x07};
    const uint8_t read9[] = {0x00, 0x0B, 0x09};
    e.QueueRequest('T', 7, read7, 3);
    e.QueueRequest('A', 0, nullptr, 0);
    e.QueueRequest('T', 9, read9, 3);
    fx.Tick();
    struct Step {
        QByteArray command;
        int state;
        QByteArray answer;
    };
    const Step steps[] = {{Hex("00 0B 07"), 20, Hex("00 0B 07 11")},
                          {Hex("00 16 00"), 1, Hex("00 16 00 01 02 03")},
                          {Hex("00 0B 09"), 20, Hex("00 0B 09 22")}};
    for (const Step& step : steps) {
        const auto frames = fx.TakeFrames();
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].mid(1).toHex(' '), step.command.toHex(' '));
        QCOMPARE(Inside(e).CommState, step.state);
        QCOMPARE(Inside(e).TickCount, 0);
        // A client stopped asking for line status long ago: the step before the next
        // request lets the poll lapse, as the tick's does.
        fx.Clock -= 3 * OneSecondInDays;
        e.ClientAskedLineStatus();
        fx.Clock += 3 * OneSecondInDays;
        // An hour-long interval means the timer cannot fire during the test, so only the answer
        // path can have stopped it.
        Inside(e).TimerAN.start(3600000);
        fx.Answer(uint8_t(frames[0][0]), step.answer);
        QVERIFY(!Inside(e).TimerAN.isActive());
    }
    QCOMPARE(Inside(e).CommState, 0);
    QVERIFY(Inside(e).RequestQueue->IsEmpty());
    QVERIFY(fx.TakeFrames().isEmpty());
    // Six is the length of the 'A' answer, stored as the line-status snapshot.
    QCOMPARE(Inside(e).PbxData->LineStatusLen, 6);
    const QStringList log = fx.LogLines();
    // Com_Out logs each outgoing client read, so the index of the read for 7 must come before the
    // one for 9.
    const qsizetype first = log.indexOf(">COM Čtení Skupiny[7]");
    QVERIFY2(first >= 0, qPrintable(log.join('\n')));
    QVERIFY(log.indexOf(">COM Čtení Skupiny[9]") > first);
}

void EngineTickTest::answerLeavesTheNextRequestToTheTick_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("insideTheTick");
    QTest::newRow("processing stopped") << true << false;
    // The tick has let the message loop run (a mail library call) and the answer came in.
    QTest::newRow("answer inside the tick") << false << true;
}

// When processing is stopped, or TickBusy shows the answer arrived while a tick was running, the
// answer is handled but the next queued entry stays in the queue until a later tick.
void EngineTickTest::answerLeavesTheNextRequestToTheTick()
{
    QFETCH(bool, stopped);
    QFETCH(bool, insideTheTick);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const uint8_t read[] = {0x00, 0x0B, 0x07};
    e.QueueRequest('T', 7, read, 3);
    e.QueueRequest('X', 0, nullptr, 0);
    fx.Tick();
    const auto sent = fx.TakeFrames();
    QCOMPARE(sent.size(), 1);
    if (stopped)
        e.SetProcessing(false);
    Inside(e).TickBusy = insideTheTick;
    fx.Answer(uint8_t(sent[0][0]), Hex("00 0B 07 11"));
    QCOMPARE(Inside(e).CommState, 0);
    QVERIFY(fx.TakeFrames().isEmpty());
    QCOMPARE(Inside(e).RequestQueue->Count(), 1);
    // Answer handling leaves TickBusy as it found it, so the tick that set it is the one that
    // clears it.
    QCOMPARE(Inside(e).TickBusy, insideTheTick);  // the guard belongs to the tick that set it
    Inside(e).TickBusy = false;
    if (stopped) {
        e.SetProcessing(true);  // resuming only enables the tick
        QVERIFY(fx.TakeFrames().isEmpty());
    }
    fx.Tick();
    const auto next = fx.TakeFrames();
    QCOMPARE(next.size(), 1);
    // 'X' goes out as the single command byte 0e after the sequence.
    QCOMPARE(next[0].mid(1).toHex(' '), QByteArray("0e"));
    QCOMPARE(Inside(e).CommState, 1);
}

// The answer takes the mailbox request 'M' at once. With no mailbox changes it logs one line and
// sends nothing, and 'A' stays queued until the next tick sends it.
void EngineTickTest::mailboxPollWithoutChangesWaitsForTheTick()
{
    EngineFixture fx({"Log/Extent=1"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const uint8_t read[] = {0x00, 0x0B, 0x07};
    e.QueueRequest('T', 7, read, 3);
    e.QueueRequest('M', 0, nullptr, 0);
    e.QueueRequest('A', 0, nullptr, 0);
    fx.Tick();
    const auto sent = fx.TakeFrames();
    QCOMPARE(sent.size(), 1);
    // The answer takes 'M' at once; without mailbox changes nothing goes out, and the
    // request after it waits for the next tick.
    fx.Answer(uint8_t(sent[0][0]), Hex("00 0B 07 11"));
    QCOMPARE(fx.LogLines().count("<602 Nejsou změny ve schránkách"), 1);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).RequestQueue->Count(), 1);
    QCOMPARE(Inside(e).RequestQueue->At(0).Key, QString("A"));
    QVERIFY(fx.TakeFrames().isEmpty());
    fx.Tick();
    const auto next = fx.TakeFrames();
    QCOMPARE(next.size(), 1);
    QCOMPARE(next[0].mid(1).toHex(' '), QByteArray("00 16 00"));
}

// TickCount starts again at each send, including a send made straight from an answer. With MaxTick
// N, N-1 ticks keep waiting and the Nth gives up, counting one error.
void EngineTickTest::timeOutCountsTicksFromTheSendAfterAnAnswer()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    fx.Tick();             // 'C' out
    fx.Tick(e.MaxTick - 1);
    auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"));
    QCOMPARE(Inside(e).CommState, 1);  // 'I' went out with the answer
    fx.Tick(e.MaxTick - 1);
    QCOMPARE(Inside(e).CommState, 1);
    fx.Tick();  // the MaxTick-th tick after the send gives 'I' up
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 1);
    frames = fx.TakeFrames();
    // The only frame present is the 'I' request sent from the answer, because the 'C' frame was
    // taken before.
    QCOMPARE(frames.size(), 1);  // a time-out sends nothing itself
    QCOMPARE(frames[0].mid(1).toHex(' '), QByteArray("02"));
    fx.Tick();
    frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    // Once the time-out has freed the engine, the next tick sends 'V'.
    QCOMPARE(frames[0].mid(1).toHex(' '), QByteArray("00 0e 00"));
}

void EngineTickTest::restoreIsReportedBeforeTheNextRequest()
{
    EngineFixture fx({"Log/Com_LocOut=1"});
    TAgentEngine& e = fx.E();
    fx.Tick();
    fx.Tick(e.MaxTick);
    fx.Tick();
    fx.Tick(e.MaxTick);
    fx.Tick(e.MaxErrorTick);  // the retry queues C and I behind the waiting V
    QVERIFY(Inside(e).ExchangeLost);
    fx.Tick();
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.last().mid(1).toHex(' '), QByteArray("00 0e 00"));
    const int before = fx.LogLines().size();
    fx.Answer(uint8_t(frames.last()[0]), Hex("00 0E 00 02 01 00 00"));
    // The order is checked exactly: the restore line, the line-numbers line, then the two
    // compatibility lines written when 'C' goes out.
    QCOMPARE(fx.LogLines().mid(before), (QStringList{"-OK- Obnova komunikace s ústřednou", "<COM Načtena čísla linek",
                                                     "<LOC Compatibility", ">COM Compatibility"}));
    const auto next = fx.TakeFrames();
    QCOMPARE(next.size(), 1);
    QCOMPARE(next[0].mid(1).toHex(' '), QByteArray("0d"));
    QCOMPARE(Inside(e).CommState, 1);
    // 'C' left with the answer, so 'I' is now at the head of the queue.
    QCOMPARE(Inside(e).RequestQueue->At(0).Key, QString("I"));
}

// Rows vary the answer's length and status byte. Status 0 with any length except exactly three
// bytes replaces the two-line table; a three-byte answer or a nonzero status leaves the table as
// it was, logs the error line with the status byte appended and starts no poll.
void EngineTickTest::lineNumbersAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<int>("lineCount");  // the table held two lines before
    QTest::addColumn<bool>("pollStarted");
    const QString error = "<COM Chyba načtení čísel linek:";
    QTest::newRow("one number") << Hex("00 0E 00 03 01 00 00") << "<COM Načtena čísla linek" << 1 << true;
    QTest::newRow("five bytes: no number") << Hex("00 0E 00 01 02") << "<COM Načtena čísla linek" << 0 << true;
    QTest::newRow("three bytes") << Hex("00 0E 00") << error + "0" << 2 << false;
    QTest::newRow("two bytes: empty table") << Hex("00 0E") << "<COM Načtena čísla linek" << 0 << true;
    QTest::newRow("status byte only: empty table") << Hex("00") << "<COM Načtena čísla linek" << 0 << true;
    QTest::newRow("error status") << Hex("07 0E 00 03 01 00 00") << error + "7" << 2 << false;
}

void EngineTickTest::lineNumbersAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, logged);
    QFETCH(int, lineCount);
    QFETCH(bool, pollStarted);
    // No mail library: only the accounting poll can start, and only with ReadUct.
    EngineFixture fx({"Set/ReadUct=1"});
    TAgentEngine& e = fx.E();
    QByteArray two = Hex("00 0E 00 02 01 00 00 02 02 00 00");
    // Preloading two lines means a row that expects two lines proves the table was left alone, not
    // rebuilt with two entries.
    Inside(e).PbxData->LineNumbers(1, reinterpret_cast<uint8_t*>(two.data()), int(two.size()));
    QCOMPARE(Inside(e).PbxData->LineCount, uint8_t(2));
    const int before = fx.LogLines().size();
    answerLineNumbers(fx, answer);
    QCOMPARE(fx.LogLines().mid(before).filter("linek"), QStringList{logged});
    QCOMPARE(int(Inside(e).PbxData->LineCount), lineCount);
    QCOMPARE(Inside(e).TimerUR.isActive(), pollStarted);
    QVERIFY(!Inside(e).TimerMSG.isActive());
    QVERIFY(!Inside(e).TimerSMS.isActive());
    QCOMPARE(Inside(e).CommState, 0);
}

// MaxError 3 keeps a single time-out from declaring an outage, and the next answer from the
// exchange sets ErrorCount back to 0.
void EngineTickTest::timeoutAtMaxTickAndAnswerEndsTheRun()
{
    EngineFixture fx({"Timer/MaxError=3"});
    TAgentEngine& e = fx.E();
    QCOMPARE(e.MaxError, 3);
    fx.Tick();  // 'C' out
    QCOMPARE(Inside(e).CommState, 1);
    fx.Tick(e.MaxTick - 1);
    QCOMPARE(Inside(e).CommState, 1);
    fx.Tick();  // the MaxTick-th tick gives up
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 1);
    fx.Tick();  // 'I' out
    const auto frames = fx.TakeFrames();
    // Both the timed-out 'C' frame and the 'I' frame are waiting here; 'I' is the second.
    QCOMPARE(frames.size(), 2);
    fx.Answer(uint8_t(frames[1][0]), Hex("00 02 05 00 00 00 00 00"));
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 0);  // the exchange answered: the run of time-outs is over
}

// ErrorCount counts consecutive own time-outs and is reset only by an answer from the exchange.
// For example, "+------" with maxError 6 times out at steps 1 to 6, and the sixth time-out, at
// index 6, declares the outage.
void EngineTickTest::errorCountCountsARun_data()
{
    QTest::addColumn<int>("maxError");
    // Each step is one request: + own answered, - own timed out, t client's answered, x client's timed out.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("declaredAt");  // the step that declares the exchange unavailable, -1: none
    QTest::addColumn<int>("errorCount");  // after the last step run
    // Each run of seven answers ends in one time-out, so the count never passes 1 and nothing is
    // declared.
    QTest::newRow("one answer in eight lost, 64 requests") << 6 << QString("+++++++-").repeated(8) << -1 << 1;
    QTest::newRow("six time-outs in a row") << 6 << QString("+------") << 6 << 6;
    QTest::newRow("an answer breaks the run") << 6 << QString("-----+-----") << -1 << 5;
    QTest::newRow("a client's answer breaks the run") << 2 << QString("-t-") << -1 << 1;
    // A client time-out leaves the count unchanged and does not reset it, so the own time-outs at
    // steps 0 and 2 reach maxError 2.
    QTest::newRow("client time-outs neither count nor break") << 2 << QString("-x-") << 2 << 2;
}

void EngineTickTest::errorCountCountsARun()
{
    QFETCH(int, maxError);
    QFETCH(QString, steps);
    QFETCH(int, declaredAt);
    QFETCH(int, errorCount);
    EngineFixture fx({"Timer/MaxError=" + QString::number(maxError)});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const uint8_t read[] = {0x00, 0x0B, 0x03};
    int declared = -1;
    // The loop stops at the first declaration, so declaredAt is the index of the step that reached
    // MaxError.
    for (int i = 0; i < steps.size() && declared < 0; ++i) {
        const bool client = steps[i] == 't' || steps[i] == 'x';
        if (client)
            e.QueueRequest('T', 5, read, 3);
        else
            e.QueueRequest('X', 0, nullptr, 0);
        fx.Tick();
        QCOMPARE(Inside(e).CommState, client ? 20 : 1);
        // The tick just sent the request, so its sequence is PacketSeq - 1.
        const uint8_t seq = uint8_t(Inside(e).PacketSeq - 1);
        if (steps[i] == '+')
            fx.Answer(seq, Hex("00 01 02"));
        else if (steps[i] == 't')
            fx.Answer(seq, Hex("00 0B 03 44"));
        else
            fx.Tick(e.MaxTick);
        // CommState 2 marks the exchange as declared unavailable; after any other step the engine
        // must be ready again.
        if (Inside(e).CommState == 2)
            declared = i;
        else
            QCOMPARE(Inside(e).CommState, 0);
    }
    QCOMPARE(declared, declaredAt);
    QCOMPARE(Inside(e).ErrorCount, errorCount);
    QCOMPARE(fx.LogLines().count("!Err Ústředna není dostupná"), declaredAt >= 0 ? 1 : 0);
}

// Two own time-outs declare the outage and log it once. After MaxErrorTick ticks the engine
// retries with ExchangeLost set and the count reset. Outages repeated while lost are not logged
// again, and the first frame received afterwards logs the restore once.
void EngineTickTest::outageDeclaredOnceRetriedAndRestored()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    const QString lost = "!Err Ústředna není dostupná";
    fx.Tick();                 // C
    fx.Tick(e.MaxTick);        // time-out 1
    fx.Tick();                 // I
    fx.Tick(e.MaxTick);        // time-out 2 = MaxError
    QCOMPARE(Inside(e).CommState, 2);
    QCOMPARE(fx.LogLines().count(lost), 1);
    // MaxErrorTick-1 ticks stay in state 2; the next tick starts the retry.
    fx.Tick(e.MaxErrorTick - 1);
    QCOMPARE(Inside(e).CommState, 2);
    fx.Tick();
    QCOMPARE(Inside(e).CommState, 0);
    QVERIFY(Inside(e).ExchangeLost);
    QCOMPARE(Inside(e).ErrorCount, 0);
    QCOMPARE(Inside(e).RequestQueue->At(0).Key, QString("V"));  // V was still waiting; C and I joined it
    QCOMPARE(Inside(e).RequestQueue->Count(), 3);
    // Second outage while lost: no second report.
    for (int i = 0; i < 2; ++i) {
        fx.Tick();
        fx.Tick(e.MaxTick);
    }
    QCOMPARE(Inside(e).CommState, 2);
    QCOMPARE(fx.LogLines().count(lost), 1);
    fx.Tick(e.MaxErrorTick);
    fx.Tick();
    const auto frames = fx.TakeFrames();
    QVERIFY(!frames.isEmpty());
    // Any frame, even one that matches nothing, reports the restore once.
    fx.Answer(0x77, Hex("00"));
    fx.Answer(uint8_t(frames.last()[0]), Hex("00 00 00 00 00 01 00"));
    QCOMPARE(fx.LogLines().count("-OK- Obnova komunikace s ústřednou"), 1);
    QVERIFY(!Inside(e).ExchangeLost);
}

// A late answer to 'C' while in state 2 ends the run and sends the waiting 'V' at once.
// ExchangeLost is set only by the retry, so no restore is logged. A later run of MaxError
// time-outs logs the outage again.
void EngineTickTest::lateAnswerReturnsToReadyWithoutRestore()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    fx.Tick();
    fx.Tick(e.MaxTick);
    fx.Tick();
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).CommState, 2);
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 2);
    fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00"));  // the late 'C' answer
    // The exchange answers: the run is over, and the request still waiting goes out at once.
    QCOMPARE(Inside(e).CommState, 1);
    QCOMPARE(Inside(e).TickCount, 0);
    const auto next = fx.TakeFrames();
    QCOMPARE(next.size(), 1);
    QCOMPARE(next[0].mid(1).toHex(' '), QByteArray("00 0e 00"));
    QCOMPARE(Inside(e).ErrorCount, 0);
    QVERIFY(!fx.LogLines().contains("-OK- Obnova komunikace s ústřednou"));
    // Only a new run of MaxError time-outs declares it unavailable again, and that is reported again.
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 1);
    e.QueueRequest('X', 0, nullptr, 0);
    fx.Tick();
    fx.Tick(e.MaxTick - 1);
    QCOMPARE(Inside(e).CommState, 1);
    fx.Tick();
    QCOMPARE(Inside(e).CommState, 2);
    QCOMPARE(fx.LogLines().count("!Err Ústředna není dostupná"), 2);
}

// Com_LocOut writes a "<LOC" line for each own request; once a time-out has been counted the
// "<LOC" line is left out, while the ">COM" line and the status bar text are still written.
void EngineTickTest::noLocLineWhileErrorsCounted()
{
    EngineFixture fx({"Log/Com_LocOut=1"});
    TAgentEngine& e = fx.E();
    fx.Tick();
    QVERIFY(fx.LogLines().contains("<LOC Compatibility"));
    QVERIFY(fx.LogLines().contains(">COM Compatibility"));
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).ErrorCount, 1);
    fx.Tick();
    QVERIFY(!fx.LogLines().contains("<LOC Informace"));
    QVERIFY(fx.LogLines().contains(">COM Informace"));
    QCOMPARE(e.Log.StatusText(), QString(">COM     Informace"));
}

void EngineTickTest::closedPortFreezesStateMachine()
{
    // The second fixture argument leaves the port closed, so initialisation logs errors and the
    // ticks find nothing to send.
    EngineFixture fx({}, false);
    TAgentEngine& e = fx.E();
    QVERIFY(fx.LogLines().last().startsWith("!Err Chyba při inicializaci Mail602"));
    QVERIFY(fx.LogLines().contains("!Err Chyba otevření sériového portu " + e.PortSettings));
    fx.Tick(50);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).RequestQueue->Count(), 3);
    // Fifty ticks change nothing: still ready, the three start requests queued, and sequence 1
    // unused.
    QCOMPARE(Inside(e).PacketSeq, uint8_t(1));
    // A port that cannot be opened changes nothing but the status bar.
    QVERIFY(!e.ChangePort("/nonexistent/tty:19200,N,8,1"));
    QCOMPARE(e.Log.StatusText(), QString("Nevhodný COM"));
    QCOMPARE(Inside(e).RequestQueue->Count(), 3);
    // A port opened later continues where the engine was.
    QVERIFY(e.ChangePort(fx.Pty().PortString()));
    QVERIFY(Inside(e).CommPack1.Connected());
    fx.Tick();
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    // Once a port opens, the next tick sends the first start request with sequence 1, as if the
    // closed period had not happened.
    QCOMPARE(frames[0].toHex(' '), QByteArray("01 0d"));
}

// A client request that times out frees the engine without adding to ErrorCount, so it cannot help
// declare an outage.
void EngineTickTest::clientRequestTimesOutWithoutError()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const uint8_t read[] = {0x00, 0x0B, 0x03};
    e.QueueRequest('T', 42, read, 3);
    fx.Tick();
    QCOMPARE(Inside(e).CommState, 20);
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).ErrorCount, 0);
    const auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames[0].toHex(' '), QByteArray("01 00 0b 03"));
}

// Rows vary the compatibility answer and the information answer; the prompt column holds the title
// and the text split by '|', empty when nothing is asked. tickAfter says whether TimerTick keeps
// running, which depends on the answer to the prompt or the kind of mismatch.
void EngineTickTest::versionCheck_data()
{
    QTest::addColumn<QByteArray>("compat");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<bool>("tickAfter");
    QTest::addColumn<QString>("prompt");
    const QByteArray ok = Hex("00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
    const QByteArray differ = Hex("00 00 00 00 00 01 03 00 00 00 00 00 00 00 00 00 00");
    const QByteArray broken = Hex("00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00");
    const QString versions = "Verze agenta:1.75    Verze ústředny:A.1F";
    QTest::newRow("128 compatible") << ok << Hex("00 0A 1F 00 00 00 00 00") << true << "<COM Informace OK" << true << "";
    QTest::newRow("131 differs, yes") << differ << Hex("00 0A 1F") << true << "<COM Informace -odlišná verze !"
                                      << true << "Upozornění|" + versions + "\nPřesto pokračovat ?";
    QTest::newRow("131 differs, no") << differ << Hex("00 0A 1F") << false << "<COM Informace -odlišná verze !"
                                     << false << "Upozornění|" + versions + "\nPřesto pokračovat ?";
    QTest::newRow("130 non-functional") << broken << Hex("00 0A 1F") << true << "<COM Informace -nefunkční verze !"
                                        << false << "Chyba|" + versions + "\nUkončit ?";
    // A nonzero status in the information answer logs the status and asks nothing.
    QTest::newRow("error status") << ok << Hex("07") << true << "<COM Informace Chyba:7" << true << "";
}

void EngineTickTest::versionCheck()
{
    QFETCH(QByteArray, compat);
    QFETCH(QByteArray, info);
    QFETCH(bool, yes);
    QFETCH(QString, logLine);
    QFETCH(bool, tickAfter);
    QFETCH(QString, prompt);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    // AnswerYes scripts the reply to any prompt the engine shows.
    fx.Prompt.AnswerYes = yes;
    fx.Tick();
    auto frames = fx.TakeFrames();
    fx.Answer(uint8_t(frames[0][0]), compat);
    frames = fx.TakeFrames();  // 'I' went out with the answer
    QCOMPARE(frames.size(), 1);
    fx.Answer(uint8_t(frames[0][0]), info);
    QVERIFY2(fx.LogLines().contains(logLine), qPrintable(fx.LogLines().join('\n')));
    QCOMPARE(Inside(e).TimerTick.isActive(), tickAfter);
    QCOMPARE(fx.Prompt.Asked.isEmpty() ? QString() : fx.Prompt.Asked.last(), prompt);
    // The line numbers follow at once while processing runs; a stopped engine sends nothing.
    frames = fx.TakeFrames();
    // When TimerTick has stopped, the answer does not send 'V' either.
    QCOMPARE(frames.size(), tickAfter ? 1 : 0);
    if (tickAfter)
        QCOMPARE(frames[0].mid(1).toHex(' '), QByteArray("00 0e 00"));
    QCOMPARE(Inside(e).CommState, tickAfter ? 1 : 0);
}

// Each poll timer queues its request once, however often it fires, and logs a poll line each time
// unless processing is stopped. TimerAN stops at the first tick that finds the last client ask
// more than ANTimeOut seconds old.
void EngineTickTest::pollTimersQueueOnceAndSnapshotPollsStop()
{
    EngineFixture fx({"Log/Com_LocOut=1", "Timer/ANTimeOut=2"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    e.TimerANTimer();
    e.TimerANTimer();
    QCOMPARE(Inside(e).RequestQueue->Count(), 1);
    QCOMPARE(fx.LogLines().count("<LOC Čtení Stav linek"), 2);
    e.SetProcessing(false);
    e.TimerSWTimer();
    QCOMPARE(fx.LogLines().count("<LOC Stav spínačů a skupin"), 0);  // no poll line while stopped
    // The line-switch request was queued even while stopped, next to the 'A'.
    QCOMPARE(Inside(e).RequestQueue->Count(), 2);
    // TimerAN stops once no client asked for ANTimeOut seconds.
    e.SetProcessing(true);
    e.ClientAskedLineStatus();
    QVERIFY(Inside(e).TimerAN.isActive());
    Inside(e).RequestQueue->Clear();
    fx.Clock += 2 * OneSecondInDays;
    fx.Tick();
    // At exactly 2 s, equal to ANTimeOut, the poll keeps running; only at 2.1 s does it stop.
    QVERIFY(Inside(e).TimerAN.isActive());
    fx.Clock += 0.1 * OneSecondInDays;
    fx.Tick();
    QVERIFY(!Inside(e).TimerAN.isActive());
}

// This test uses real time: the first ask has no snapshot yet and starts TimerAN at 400 ms. A
// second ask 150 ms later must leave the timer running on from the first start, so about 250 ms
// remain rather than a fresh 400.
void EngineTickTest::clientRequestsDoNotPostponeThePoll()
{
    EngineFixture fx({"Timer/ANInterval=400"});
    TAgentEngine& e = fx.E();
    const uint8_t lineStatus[] = {0x00, 0x16, 0x00};
    RecordingClient client;
    QVERIFY(!fx.Gateway().AnswerLineStatus(lineStatus, 3, client));  // no snapshot yet
    QVERIFY(Inside(e).TimerAN.isActive());
    QTest::qWait(150);
    fx.Gateway().AnswerLineStatus(lineStatus, 3, client);
    // A client asking more often than the poll interval must not keep pushing the poll back.
    QVERIFY2(Inside(e).TimerAN.remainingTime() < 300, qPrintable(QString::number(Inside(e).TimerAN.remainingTime())));
}

// Each row sets an interval to zero or below and then triggers the event that would start or
// switch that poll timer.
void EngineTickTest::timersWithoutIntervalNeverFire_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("event");  // what happens before the timer is watched
    QTest::addColumn<QString>("timer");
    const QStringList uct{"Set/ReadUct=1", "Timer/URInterval=30"};
    QTest::newRow("URIntervalBezDat 0 after an empty line") << uct + QStringList{"Timer/URIntervalBezDat=0"} << "empty line" << "UR";
    QTest::newRow("URIntervalBezDat -5 after an empty line") << uct + QStringList{"Timer/URIntervalBezDat=-5"} << "empty line" << "UR";
    QTest::newRow("URInterval 0: line numbers start nothing")
        << QStringList{"Set/ReadUct=1", "Timer/URInterval=0"} << "line numbers" << "UR";
    QTest::newRow("ANInterval 0: a client asks for line status") << QStringList{"Timer/ANInterval=0"} << "line status" << "AN";
    QTest::newRow("URInterval -5: line numbers start nothing")
        << QStringList{"Set/ReadUct=1", "Timer/URInterval=-5"} << "line numbers" << "UR";
    QTest::newRow("ANInterval -5: a client asks for line status") << QStringList{"Timer/ANInterval=-5"} << "line status" << "AN";
}

void EngineTickTest::timersWithoutIntervalNeverFire()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, event);
    QFETCH(QString, timer);
    EngineFixture fx(keys);
    TAgentEngine& e = fx.E();
    QTimer& t = timer == "UR" ? Inside(e).TimerUR : Inside(e).TimerAN;
    QSignalSpy fired(&t, &QTimer::timeout);
    if (event == "empty line") {
        answerLineNumbers(fx, Hex("00 0E 00 02 01 00 00"));
        // URInterval 30 ms fires well within 2 s; the single zero byte then counts as an empty
        // line and switches the poll to URIntervalBezDat.
        QVERIFY(fired.wait(2000));  // the poll runs at URInterval until the first empty answer
        e.HandleUctLine(reinterpret_cast<const uint8_t*>("\0"), 1);
    } else if (event == "line numbers") {
        answerLineNumbers(fx, Hex("00 0E 00 02 01 00 00"));
    } else {
        const uint8_t lineStatus[] = {0x00, 0x16, 0x00};
        RecordingClient client;
        fx.Gateway().AnswerLineStatus(lineStatus, 3, client);
    }
    // Firings before the switch are discarded, so only the following 300 ms of real time are
    // judged.
    fired.clear();
    QTest::qWait(300);
    QVERIFY2(fired.isEmpty(), qPrintable(QString("fired %1 times in 300 ms").arg(fired.size())));
    QVERIFY(!t.isActive());
}

// An Interval of zero or below falls back to 100 with an error line; MaxCache above 100000 is
// limited to 100000 with an error line. When a key is not given, the rows expect a tick interval
// of 3600000 and a MaxCache of 110.
void EngineTickTest::configurationBounds_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("tickInterval");
    QTest::addColumn<int>("maxCache");
    QTest::addColumn<QString>("error");  // the "!Err" line; empty: none about the key
    QTest::newRow("Interval 0") << "Timer/Interval=0" << 100 << 110
                                << "!Err Neplatná hodnota [Timer] Interval=0, použita výchozí 100";
    QTest::newRow("Interval -20") << "Timer/Interval=-20" << 100 << 110
                                  << "!Err Neplatná hodnota [Timer] Interval=-20, použita výchozí 100";
    QTest::newRow("Interval 250") << "Timer/Interval=250" << 250 << 110 << "";
    QTest::newRow("MaxCache at the bound") << "Set/MaxCache=100000" << 3600000 << 100000 << "";
    QTest::newRow("MaxCache above the bound") << "Set/MaxCache=100001" << 3600000 << 100000
                                              << "!Err Příliš velká hodnota [Set] MaxCache=100001, použita mez 100000";
    QTest::newRow("MaxCache 2^31-1") << "Set/MaxCache=2147483647" << 3600000 << 100000
                                     << "!Err Příliš velká hodnota [Set] MaxCache=2147483647, použita mez 100000";
}

void EngineTickTest::configurationBounds()
{
    QFETCH(QString, key);
    QFETCH(int, tickInterval);
    QFETCH(int, maxCache);
    QFETCH(QString, error);
    EngineFixture fx({key});
    TAgentEngine& e = fx.E();
    QVERIFY(Inside(e).TimerTick.isActive());
    QCOMPARE(Inside(e).TimerTick.interval(), tickInterval);
    QCOMPARE(e.MaxCache, maxCache);
    // The gateway's cache is given the same limit as the engine.
    QCOMPARE(fx.Gateway().Cache.MaxCache(), maxCache);
    // Only "!Err" lines naming Interval or MaxCache count, so other start-up errors do not affect
    // the comparison.
    const QStringList about = fx.LogLines().filter("Interval").filter("!Err") + fx.LogLines().filter("MaxCache").filter("!Err");
    QCOMPARE(about, error.isEmpty() ? QStringList{} : QStringList{error});
}

// The numbering continues after the given last number, wraps from the int32 maximum to 1 and skips
// numbers still in use.
void EngineTickTest::clientNumbers_data()
{
    QTest::addColumn<int>("last");
    QTest::addColumn<QList<int>>("inUse");
    QTest::addColumn<QList<int>>("given");
    const int top = std::numeric_limits<int32_t>::max();
    QTest::newRow("from 1") << 0 << QList<int>{} << QList<int>{1, 2, 3};
    QTest::newRow("past the top to 1, never 0 or negative") << top - 1 << QList<int>{} << QList<int>{top, 1, 2};
    // Starting at the top, the next number wraps to 1; 1 and 2 are in use, so 3 is given, then 4
    // is skipped for 5, then 6.
    QTest::newRow("past numbers still connected") << top << QList<int>{1, 2, 4} << QList<int>{3, 5, 6};
}

void EngineTickTest::clientNumbers()
{
    QFETCH(int, last);
    QFETCH(QList<int>, inUse);
    QFETCH(QList<int>, given);
    TClientNumbering numbering(last);
    QList<int> got;
    for (int i = 0; i < given.size(); ++i)
        got << numbering.Next([&](int32_t n) { return inUse.contains(n) || got.contains(n); });
    QCOMPARE(got, given);
}

// QTEST_MAIN supplies main() and runs every test slot; the moc include is required because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(EngineTickTest)
#include "test_engine_tick.moc"
