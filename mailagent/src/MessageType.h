// A message's type letter from its X-Message-Type header, the same for a Maildir file and
// a message on an IMAP server: "voice" gives 'H', "fax" gives 'F', anything else (or no
// such header) 'T' for a text message. Case and surrounding blanks do not matter.
#pragma once

#include <string_view>

namespace agentqx {

// One header line without its line end: true when it is the X-Message-Type header, and
// then type holds its letter.
bool TypeFromHeaderLine(std::string_view line, char& type);

// The letter for a message's header text (lines ended by CR LF or LF, up to the first
// empty line); the first X-Message-Type header counts.
char TypeOfHeader(std::string_view header);

}  // namespace agentqx
