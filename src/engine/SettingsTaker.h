// A part of the agent outside the engine that takes its share of a new set of settings
// (the TCP gateway, the mail gateway, the status server). The engine checks a new set
// with every part first, gets every part ready, and only then lets each one take it:
// a set that one part cannot use is used by none.
#pragma once

#include "engine/AgentSettings.h"

namespace orvex {

class TSettingsTaker {
public:
    virtual ~TSettingsTaker() = default;
    // Adds what this part finds wrong with the new settings; `changed` names the keys that
    // differ from the ones it runs with (a check of a file alone passes every key).
    virtual void CheckSettings(const TAgentSettings& next, const QStringList& changed, TSettingProblems& problems) const = 0;
    // Gets ready for the changed keys without giving up what runs now (a new port tried);
    // false with the reason when it cannot, and then no part takes the new settings.
    virtual bool PrepareSettings(const TAgentSettings& next, const QStringList& changed, QString* error)
    {
        (void)next, (void)changed, (void)error;
        return true;
    }
    // Another part could not get ready: whatever PrepareSettings set up goes again.
    virtual void AbandonSettings() {}
    // Takes the new settings; `changed` names the keys that differ from the ones it had.
    virtual void TakeSettings(const TAgentSettings& next, const QStringList& changed) = 0;
};

}  // namespace orvex
