// A serial port that fails in service (a USB adapter pulled, the far end hung up, the device
// server gone) is closed and opened again every ReopenInterval until the device is back.
// One outage is logged once however long it lasts. A reopened port that fails again before
// a frame has come from it (a device server that accepts, perhaps writes an error text, and
// hangs up at once because its own device is missing) is the same outage: from then on its
// opens and failures stay quiet, and "-OK-" comes with the first frame it delivers.
#include "engine/Engine.h"

namespace orvex {

void TAgentEngine::CommPack1Failed(const QString& /*reason*/)
{
    // Reopened during an outage and failed again before a frame came from it (a frame ends
    // the outage): still the same outage, and opening it once more is no news until it answers.
    const bool sameOutage = OutageLogged;
    if (!sameOutage)
        WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba sériového portu ") + PortSettings);
    OutageLogged = true;
    QuietReopen = sameOutage;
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
    reopened();
}

void TAgentEngine::CommPack1Opened() { reopened(); }

void TAgentEngine::reopened()
{
    TimerReopen.stop();
    restartOnNewPort();
    OpenOwed = QuietReopen;
    if (!OpenOwed)
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
}

void TAgentEngine::portDelivered()
{
    if (OpenOwed)
        WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
    forgetOutage();
}

void TAgentEngine::forgetOutage()
{
    OutageLogged = QuietReopen = OpenOwed = false;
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
