// Call accounting: lines fetched from the exchange one at a time, appended to the
// accounting file and kept for TCP/IP clients.
#include "engine/Engine.h"

#include "base/Cp1250.h"

#include <QFileInfo>

namespace orvex {

namespace {
constexpr int MaxHeldLines = 201;

// Changing the interval of a running QTimer restarts it; the same value must not.
// An interval of 0 or less never fires: the poll stops instead of firing without pause.
void setPollInterval(QTimer& timer, int ms)
{
    if (ms <= 0)
        timer.stop();
    if (timer.interval() != ms)
        timer.setInterval(ms);
}
}  // namespace

void TAgentEngine::FollowReadUct()
{
    if (ReadUct)
        EnableTimer(TimerUR);
    else
        TimerUR.stop();
}

void TAgentEngine::HandleUctLine(const uint8_t* data, int length)
{
    const int lineLength = length > 1 ? length - 1 : 0;
    if (lineLength == 0) {
        if (ComPureIn)
            WriteLog(QStringLiteral("<COM"), QStringLiteral("Prázdný účtovací řádek"));
        setPollInterval(TimerUR, URIntervalBezDat);
        return;
    }
    const QByteArray line(reinterpret_cast<const char*>(data + 1), lineLength);
    setPollInterval(TimerUR, URInterval);
    ++Counters.UctLines;
    if (ComIn)
        WriteLog(QStringLiteral("<COM"), FromCp1250(line));

    // After a failed append the exchange sends the same line again; clients already hold it.
    const bool repeat = UctAwaitingRepeat && !UctLines->isEmpty() && UctLines->last() == line;
    const bool wasFailing = PbxData->UctReread;
    QString why;
    const bool appended = PbxData->AppendUctLine(UctFile, line, &why);
    // One line when appends start failing and one when they work again, not one per line.
    if (appended && wasFailing)
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Obnova zápisu do souboru účtování ") + QFileInfo(UctFile).absoluteFilePath());
    else if (!appended && !wasFailing)
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba zápisu do souboru účtování ") + QFileInfo(UctFile).absoluteFilePath()
                                             + QStringLiteral(": ") + why);
    UctAwaitingRepeat = !appended;
    if (!appended)
        ++Counters.UctAppendFailures;
    if (repeat)
        return;
    if (UctLines->size() >= MaxHeldLines) {
        UctLines->removeFirst();
        ++UctFirst;
    }
    UctLines->append(line);
    ++UctTotal;
}

}  // namespace orvex
