// What is wrong with the TCP gateway's keys of a set of settings: malformed entries of
// [Set] AllowedClients and ReadOnlyClients, an [Set] IPAddress that is no address.
#pragma once

#include "engine/AgentSettings.h"

namespace orvex {

void CheckClientSettings(const TAgentSettings& next, TSettingProblems& problems);

}  // namespace orvex
