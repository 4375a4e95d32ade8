// New settings while the agent runs: the whole set is checked first, every part gets ready,
// and only then does each part take what changed. What did not change is not touched:
// clients stay connected, the link stays open, the mailbox counters stay.
#include "engine/Engine.h"

#include <algorithm>

namespace orvex {

namespace {
const QString Err = QStringLiteral("!Err");
}

void TAgentEngine::AddSettingsTaker(TSettingsTaker* taker)
{
    if (taker && std::find(Takers.begin(), Takers.end(), taker) == Takers.end())
        Takers.push_back(taker);
}

void TAgentEngine::RemoveSettingsTaker(TSettingsTaker* taker)
{
    Takers.erase(std::remove(Takers.begin(), Takers.end(), taker), Takers.end());
}

// The TCP gateway first (its listener may move), then the mail gateway, then the parts
// the front ends added.
std::vector<TSettingsTaker*> TAgentEngine::settingsTakers() const
{
    std::vector<TSettingsTaker*> out;
    if (auto* t = dynamic_cast<TSettingsTaker*>(Gateway.get()))
        out.push_back(t);
    if (auto* t = dynamic_cast<TSettingsTaker*>(Mail602.get()))
        out.push_back(t);
    out.insert(out.end(), Takers.begin(), Takers.end());
    return out;
}

TSettingProblems TAgentEngine::CheckSettings(const TAgentSettings& next, const QStringList& changed) const
{
    TSettingProblems problems;
    CheckEngineSettings(next, problems);
    for (const TSettingsTaker* t : settingsTakers())
        t->CheckSettings(next, changed, problems);
    return problems;
}

bool TAgentEngine::Reload()
{
    TSettingProblems problems;
    const TAgentSettings next = TAgentSettings::FromFile(Opts.ConfigPath, &problems);
    return ApplySettings(next, QStringLiteral("Nastavení znovu načteno"), problems);
}

bool TAgentEngine::ApplySettings(const TAgentSettings& next, const QString& doneText, const TSettingProblems& readProblems)
{
    if (!Created || Destroyed)
        return false;
    const QStringList changed = ChangedSettings(Applied, next);
    TSettingProblems problems = readProblems;
    problems += CheckSettings(next, changed);
    if (!problems.isEmpty()) {
        for (const TSettingProblem& p : problems)
            WriteLog(Err, QStringLiteral("Nastavení nepoužito: ") + p.Text());
        return false;
    }

    const std::vector<TSettingsTaker*> takers = settingsTakers();
    std::vector<TSettingsTaker*> ready;
    for (TSettingsTaker* t : takers) {
        QString error;
        if (!t->PrepareSettings(next, changed, &error)) {
            for (TSettingsTaker* r : ready)
                r->AbandonSettings();
            WriteLog(Err, QStringLiteral("Nastavení nepoužito: ") + error);
            return false;
        }
        ready.push_back(t);
    }

    takeEngineSettings(next, changed);
    for (TSettingsTaker* t : takers)
        t->TakeSettings(next, changed);
    Applied = next;

    // A mail library initialised again polls its mailboxes and TRAPs as after the
    // line-numbers answer; one that no longer initialises is not polled.
    if (AnyChangeNeeds(changed, TSettingEffect::MailLibrary)) {
        if (Mail602 && Mail602->IsActive() && LinkUp()) {
            EnableTimer(TimerMSG);
            EnableTimer(TimerSMS);
        } else if (!Mail602 || !Mail602->IsActive()) {
            TimerMSG.stop();
            TimerSMS.stop();
        }
    }
    WriteLog(QStringLiteral("-OK-"),
             doneText + QStringLiteral(": ") + (changed.isEmpty() ? QStringLiteral("beze změny") : changed.join(QStringLiteral(", "))));
    return true;
}

void TAgentEngine::takeEngineSettings(const TAgentSettings& next, const QStringList& changed)
{
    const QString set = QStringLiteral("Set");
    IPPort = next.ReadInteger(set, QStringLiteral("IPPort"), 1234);
    IPAddress = next.ReadString(set, QStringLiteral("IPAddress"), QString());
    AllowedClients = next.ReadString(set, QStringLiteral("AllowedClients"), QString());
    ReadOnlyClients = next.ReadString(set, QStringLiteral("ReadOnlyClients"), QString());

    // The cache keeps its size (and its answers) unless MaxCache changed; a cache that
    // could not be made at start-up stays off.
    const int cacheBefore = MaxCache;
    readConfiguration(next);
    if (!changed.contains(QStringLiteral("[Set] MaxCache")))
        MaxCache = cacheBefore;
    else if (!Gateway || !Gateway->AllocateCache(MaxCache))
        MaxCache = 0;

    if (changed.contains(QStringLiteral("[Set] ReadUct")))
        FollowReadUct();

    if (AnyChangeNeeds(changed, TSettingEffect::SerialPort)) {
        const QString port = next.ReadString(set, QStringLiteral("Port"), QStringLiteral("COM2:19200,N,8,1"));
        if (ChangePort(port)) {
            WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření sériového portu ") + PortSettings);
        } else {
            WriteLog(Err, QStringLiteral("Chyba otevření sériového portu ") + PortSettings);
            TimerReopen.start();  // as at start-up: a device plugged in later is taken up by itself
        }
    }
}

}  // namespace orvex
