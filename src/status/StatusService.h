// Starting the status server as the front ends do after start-up: [Set] StatusPort (missing
// or 0: off) and [Set] StatusAddress (default 127.0.0.1) from Agent.ini, one log line for
// the outcome in the style of the TCP server's. [Set] StatusCertificate and StatusKey make
// it HTTPS only (a file that cannot be read leaves it off), [Set] StatusUsers makes every
// request need a login.
#pragma once

#include "engine/AgentSettings.h"
#include "status/StatusServer.h"

#include <memory>

namespace orvex {

class TAgentEngine;

// The running server, or null when the key leaves it off or it could not be opened.
// With the settings the engine runs with.
std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, TStatusLimits limits = {});
std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, const TAgentSettings& settings, TStatusLimits limits = {});

}  // namespace orvex
