// The tests' way into the engine's own state: references to the fields a test sets up
// before it drives the engine, or looks at afterwards. The agent itself reaches them only
// through the engine's operations.
#pragma once

#include "engine/Engine.h"

namespace orvex {

struct TEngineTestSeam {
    explicit TEngineTestSeam(TAgentEngine& e)
        : ExchangeLost(e.ExchangeLost), CommState(e.CommState), TickCount(e.TickCount), ErrorCount(e.ErrorCount),
          UctFirst(e.UctFirst), UctTotal(e.UctTotal), UctAwaitingRepeat(e.UctAwaitingRepeat), PacketSeq(e.PacketSeq),
          TickBusy(e.TickBusy), Counters(e.Counters), CommPack1(e.CommPack1), TimerTick(e.TimerTick), TimerAN(e.TimerAN),
          TimerMSG(e.TimerMSG), TimerMailChanges(e.TimerMailChanges), TimerSMS(e.TimerSMS), TimerUR(e.TimerUR),
          TimerSW(e.TimerSW), TimerReopen(e.TimerReopen), SentList(e.SentList), RequestQueue(e.RequestQueue),
          UctLines(e.UctLines), PbxData(e.PbxData), Mail602(e.Mail602), Gateway(e.Gateway)
    {
    }

    bool& ExchangeLost;
    int& CommState;
    int& TickCount;
    int& ErrorCount;
    int32_t& UctFirst;
    int32_t& UctTotal;
    bool& UctAwaitingRepeat;
    uint8_t& PacketSeq;
    bool& TickBusy;
    EngineCounters& Counters;
    TCommPack& CommPack1;
    QTimer& TimerTick;
    QTimer& TimerAN;
    QTimer& TimerMSG;
    QTimer& TimerMailChanges;
    QTimer& TimerSMS;
    QTimer& TimerUR;
    QTimer& TimerSW;
    QTimer& TimerReopen;
    std::unique_ptr<TSentList>& SentList;
    std::unique_ptr<TRequestQueue>& RequestQueue;
    std::unique_ptr<QByteArrayList>& UctLines;
    std::unique_ptr<TData>& PbxData;
    std::unique_ptr<TMailPort>& Mail602;
    std::unique_ptr<TClientPort>& Gateway;
};

// Inside(engine).CommState = 2; QCOMPARE(Inside(engine).TickCount, 0);
inline TEngineTestSeam Inside(TAgentEngine& e) { return TEngineTestSeam(e); }

}  // namespace orvex
