// The engine's figures for monitoring, driven by hand on a pseudo-terminal: what is sent
// and answered per kind, time-outs, the link going down and up, TRAPs, accounting and
// mailbox-counter writes.
#include "EngineTestSeam.h"
#include "Bytes.h"
#include "EngineFixture.h"

#include "base/Clock.h"

#include <QTest>

using namespace orvex;
using namespace orvex::test;

namespace {
uint64_t of(const EngineCounters::PerKind& t, char kind) { return EngineCounters::Of(t, kind); }
}  // namespace

class EngineCountersTest : public QObject {
    Q_OBJECT
private slots:
    void sentAndAnsweredPerKind();
    void linkFollowsTimeoutsDeclarationAndRestore();
    void clientTimeoutsAreCountedApart();
    void nothingCountsAsSentWhileThePortIsClosed();
    void trapsAccountingAndMailboxWrites();
    void histogramBuckets_data();
    void histogramBuckets();
    void roundTripRunsFromWriteToMatchedAnswer();
};

void EngineCountersTest::sentAndAnsweredPerKind()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    QVERIFY(!e.LinkUp());  // nothing has answered yet
    fx.Tick();             // C
    fx.Tick();             // nothing: waiting for the answer
    auto frames = fx.TakeFrames();
    QCOMPARE(frames.size(), 1);
    QCOMPARE(of(Inside(e).Counters.RequestsSent, 'C'), 1u);
    fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00"));
    QCOMPARE(of(Inside(e).Counters.Answers, 'C'), 1u);
    QVERIFY(e.LinkUp());
    fx.Answer(0x77, Hex("00"));  // matches nothing
    QCOMPARE(Inside(e).Counters.AnswersUnmatched, 1u);
    fx.Tick();  // I
    frames = fx.TakeFrames();
    fx.Answer(uint8_t(frames[0][0]), Hex("00 02 05 00 00 00 00 00"));
    QCOMPARE(of(Inside(e).Counters.RequestsSent, 'I'), 1u);
    QCOMPARE(of(Inside(e).Counters.Answers, 'I'), 1u);
    QCOMPARE(e.ExchangeVersion(), QString("2.05"));
    QCOMPARE(of(Inside(e).Counters.Answers, 'V'), 0u);
    QCOMPARE(Inside(e).Counters.OwnTimeouts, 0u);
}

void EngineCountersTest::linkFollowsTimeoutsDeclarationAndRestore()
{
    EngineFixture fx;  // MaxTick 3, MaxError 2, MaxErrorTick 5
    TAgentEngine& e = fx.E();
    fx.Tick();
    fx.Answer(uint8_t(fx.TakeFrames()[0][0]), Hex("00 00 00 00 00 01 00"));
    QVERIFY(e.LinkUp());
    fx.Tick();              // I
    fx.Tick(e.MaxTick);     // time-out 1: not yet declared, the link still counts as up
    QCOMPARE(Inside(e).Counters.OwnTimeouts, 1u);
    QVERIFY(e.LinkUp());
    fx.Tick();              // V
    fx.Tick(e.MaxTick);     // time-out 2 = MaxError: declared
    QCOMPARE(Inside(e).Counters.OwnTimeouts, 2u);
    QCOMPARE(Inside(e).Counters.Unavailable, 1u);
    QVERIFY(!e.LinkUp());
    fx.Tick(e.MaxErrorTick);  // the retry starts: still down until a frame comes
    QVERIFY(Inside(e).ExchangeLost);
    QVERIFY(!e.LinkUp());
    fx.Tick();
    const auto frames = fx.TakeFrames();
    fx.Answer(uint8_t(frames.last()[0]), Hex("00 00 00 00 00 01 00"));
    QVERIFY(e.LinkUp());
    QCOMPARE(Inside(e).Counters.Restored, 1u);
    QCOMPARE(Inside(e).Counters.Unavailable, 1u);
}

void EngineCountersTest::clientTimeoutsAreCountedApart()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    const QByteArray read = Hex("00 0B 03");
    e.QueueRequest('T', 42, u8(read), int(read.size()));
    fx.Tick();
    QCOMPARE(Inside(e).CommState, 20);
    QCOMPARE(of(Inside(e).Counters.RequestsSent, 'T'), 1u);
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).Counters.ClientTimeouts, 1u);
    QCOMPARE(Inside(e).Counters.OwnTimeouts, 0u);
    QCOMPARE(Inside(e).Counters.Unavailable, 0u);
}

void EngineCountersTest::nothingCountsAsSentWhileThePortIsClosed()
{
    EngineFixture fx({}, false);
    TAgentEngine& e = fx.E();
    const QByteArray read = Hex("00 0B 03");
    e.RememberSent('T', u8(read), int(read.size()), 1);  // filed, but there is no line to write it to
    fx.Tick(5);
    QCOMPARE(of(Inside(e).Counters.RequestsSent, 'T'), 0u);
    QCOMPARE(of(Inside(e).Counters.RequestsSent, 'C'), 0u);
    QVERIFY(!e.LinkUp());
}

void EngineCountersTest::trapsAccountingAndMailboxWrites()
{
    EngineFixture fx;  // no mail library: TRAPs are read and confirmed, not mailed
    TAgentEngine& e = fx.E();
    QByteArray trap = Hex("00 00 02") + QByteArray("Q605111222\nPorucha\nText");
    e.HandleTrap(u8(trap), int(trap.size()));
    const QByteArray none = Hex("00 00 01 00");
    e.HandleTrap(u8(none), int(none.size()));
    QCOMPARE(Inside(e).Counters.TrapsRead, 1u);
    QCOMPARE(Inside(e).Counters.TrapsMailed, 0u);
    QCOMPARE(Inside(e).Counters.TrapsRefused, 0u);

    const QByteArray line("\0LINE-A", 7), empty("\0", 1);
    e.HandleUctLine(u8(line), int(line.size()));
    e.HandleUctLine(u8(empty), int(empty.size()));
    QCOMPARE(Inside(e).Counters.UctLines, 1u);
    QCOMPARE(Inside(e).Counters.UctAppendFailures, 0u);
    e.UctFile = "/nonexistent-dir/DATA.NEW";
    e.HandleUctLine(u8(line), int(line.size()));
    QCOMPARE(Inside(e).Counters.UctLines, 2u);
    QCOMPARE(Inside(e).Counters.UctAppendFailures, 1u);

    const QByteArray ok = Hex("00"), failed = Hex("05");
    e.HandleMessagesWritten(u8(ok), 1);
    e.HandleMessagesWritten(u8(failed), 1);
    e.HandleMessagesWritten(u8(ok), 1);
    QCOMPARE(Inside(e).Counters.MailboxWrites, 2u);
    QCOMPARE(Inside(e).Counters.MailboxWriteErrors, 1u);
}

void EngineCountersTest::histogramBuckets_data()
{
    // A duration falls into the first bucket whose bound it does not exceed.
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("bucket");  // index into Bounds; Bounds.size(): above them all
    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("on the first bound") << 0.005 << 0;
    QTest::newRow("just above it") << 0.0051 << 1;
    QTest::newRow("37 ms") << 0.037 << 3;
    QTest::newRow("one second") << 1.0 << 7;
    QTest::newRow("on the last bound") << 10.0 << 10;
    QTest::newRow("above every bound") << 60.0 << 11;
}

void EngineCountersTest::histogramBuckets()
{
    QFETCH(double, seconds);
    QFETCH(int, bucket);
    LatencyHistogram h;
    h.Observe(0.002);  // one in the first bucket beside it
    h.Observe(seconds);
    QCOMPARE(h.Count, 2u);
    QCOMPARE(h.SumSeconds, 0.002 + seconds);
    for (std::size_t i = 0; i <= LatencyHistogram::Bounds.size(); ++i)
        QCOMPARE(h.AtMost(i), 1u + (int(i) >= bucket ? 1u : 0u));
}

void EngineCountersTest::roundTripRunsFromWriteToMatchedAnswer()
{
    int64_t now = 5'000'000'000;
    SetSteadyClock([&now] { return now; });
    struct Restore {
        ~Restore() { SetSteadyClock({}); }
    } restore;
    EngineFixture fx;  // MaxTick 3, MaxError 2
    TAgentEngine& e = fx.E();
    const LatencyHistogram& h = Inside(e).Counters.RoundTrip;
    fx.Tick();  // C written now
    auto frames = fx.TakeFrames();
    now += 37'000'000;
    fx.Answer(uint8_t(frames[0][0]), Hex("00 00 00 00 00 01 00"));
    QCOMPARE(h.Count, 1u);
    QCOMPARE(h.SumSeconds, 0.037);
    QCOMPARE(h.AtMost(2), 0u);  // not within 25 ms
    QCOMPARE(h.AtMost(3), 1u);  // within 50 ms

    fx.Answer(0x77, Hex("00"));  // matches nothing: no round trip
    QCOMPARE(h.Count, 1u);

    // Given up after MaxTick, answered late all the same: its whole wait counts.
    fx.Tick();  // I
    frames = fx.TakeFrames();
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).Counters.OwnTimeouts, 1u);
    now += 3'000'000'000;
    fx.Answer(uint8_t(frames[0][0]), Hex("00 02 05 00 00 00 00 00"));
    QCOMPARE(h.Count, 2u);
    QCOMPARE(h.SumSeconds, 3.037);
    QCOMPARE(h.AtMost(8), 1u);  // not within 2.5 s
    QCOMPARE(h.AtMost(9), 2u);  // within 5 s

    // A request filed but never written (no port) has no round trip, even when a frame
    // under its sequence byte arrives.
    const QByteArray read = Hex("00 0B 03");
    Inside(e).CommPack1.Close();
    e.RememberSent('T', u8(read), int(read.size()), 1);
    QCOMPARE(Inside(e).SentList->Peek(Inside(e).PacketSeq)->WrittenNs, int64_t(-1));
    e.HandleAnswer(Inside(e).PacketSeq, u8(read), int(read.size()));
    QCOMPARE(h.Count, 2u);
}

QTEST_GUILESS_MAIN(EngineCountersTest)
#include "test_engine_counters.moc"
