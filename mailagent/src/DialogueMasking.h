// What the debug traces may show of the lines a client sends while it logs in: the
// command, never the credentials. Whatever a line is, a password cannot pass.
#pragma once

#include <string>
#include <string_view>

namespace agentqx {

// An IMAP client line as libcurl sends it while connecting ("A001 CAPABILITY",
// "A002 AUTHENTICATE PLAIN <data>", "A003 LOGIN <user> <password>", SASL continuations):
// CAPABILITY, STARTTLS and LOGOUT as they are; AUTHENTICATE with its mechanism and LOGIN
// with "***" for the rest; any other line "***".
std::string ImapLoginLineForTrace(std::string_view line);

// An SMTP client line: the commands of a mail transaction as they are; AUTH with its
// mechanism and "***" for the rest; any other line (SASL continuations) "***".
std::string SmtpLineForTrace(std::string_view line);
// "AUTH ...": the client lines up to the server's last 334 carry credentials.
bool IsSmtpAuth(std::string_view line);

}  // namespace agentqx
