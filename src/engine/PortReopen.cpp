// A serial port that fails in service (a USB adapter pulled, the far end hung up, the device
// server gone) is closed and opened again every ReopenInterval until the device is back.
#include "engine/Engine.h"

namespace orvex {

void TAgentEngine::CommPack1Failed(const QString& /*reason*/)
{
    WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba sériového portu ") + PortSettings);
    // As for a port change: the polls of mailboxes and TRAPs wait for the next line numbers.
    TimerMSG.stop();
    TimerSMS.stop();
    requeueTripOnTheLine();
    setLinkState(TLinkState::PortClosed);
    TimerReopen.start();
}

void TAgentEngine::TimerReopenTimer()
{
    if (CommPack1.Connected()) {
        TimerReopen.stop();
        return;
    }
    // Failed attempts are not logged: an outage of hours must not fill the log.
    if (!openPort())
        return;
    TimerReopen.stop();
    restartOnNewPort();
    WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
}

void TAgentEngine::CommPack1Opened()
{
    TimerReopen.stop();
    restartOnNewPort();
    WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
}

void TAgentEngine::CommPack1OpenFailed(const QString& /*reason*/)
{
    // While TimerReopen runs, failed attempts stay quiet as for a device.
    if (TimerReopen.isActive())
        return;
    WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba otevření sériového portu ") + PortSettings);
    TimerReopen.start();
}

}  // namespace orvex
