// Starting the status server as the front ends do after start-up: [Set] StatusPort (missing
// or 0: off) and [Set] StatusAddress (default 127.0.0.1) from Agent.ini, one log line for
// the outcome in the style of the TCP server's. [Set] StatusCertificate and StatusKey make
// it HTTPS only (a file that cannot be read leaves it off), [Set] StatusUsers makes every
// request need a login, [Set] StatusHostNames names the host names it answers to.
#pragma once

#include "engine/AgentSettings.h"
#include "status/StatusServer.h"

#include <memory>

namespace orvex {

class TAgentEngine;

// The checks of the settings that guard the server, each logging what it finds ("!Err"):
// HTTPS from [Set] StatusCertificate and StatusKey; false when they cannot be used (the
// server must then stay off, never plain HTTP in place of it).
bool ConfigureStatusTls(TAgentEngine& engine, const TAgentSettings& settings, TStatusServer& server);
// [Set] StatusUsers, with warnings about weak hashes and a server open to the network.
void ConfigureStatusLogin(TAgentEngine& engine, const TAgentSettings& settings, const QHostAddress& address, TStatusServer& server);
// [Set] StatusHostNames: the names besides the server's own address and "localhost".
void ConfigureStatusHostNames(TAgentEngine& engine, const TAgentSettings& settings, TStatusServer& server);

// The running server, or null when the key leaves it off or it could not be opened.
// With the settings the engine runs with.
std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, TStatusLimits limits = {});
std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, const TAgentSettings& settings, TStatusLimits limits = {});

}  // namespace orvex
