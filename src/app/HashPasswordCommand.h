// orvex-agent --hash-password: reads a password from standard input (one line, its line
// end not part of it) and prints its hash for [Set] StatusUsers, so that nobody needs
// another tool. On a terminal the password is not echoed.
#pragma once

#include <cstdio>

namespace orvex {

// True when the command line asks for it (the option may stand anywhere).
bool WantsHashPassword(int argc, char** argv);
// Exit status: 0 with the hash and a line end on `out`, 1 with the reason on `err`.
int RunHashPassword(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace orvex
