// orvex-agent --check-config [--config FILE]: reads Agent.ini and the mail library's file
// as start-up would and prints every problem (file, section, key, reason), one a line.
// It opens no port and changes nothing.
#pragma once

namespace orvex {

// True when the command line asks for it (the option may stand anywhere).
bool WantsCheckConfig(int argc, char** argv);
// Exit status: 0 when nothing is wrong, 1 otherwise.
int RunCheckConfig(int argc, char** argv);

}  // namespace orvex
