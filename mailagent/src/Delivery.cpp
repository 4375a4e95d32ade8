/*
 * Turns a type letter and an address into an SMTP recipient through the configured pattern, and
 * composes the whole message text for it. RecipientFor comes first and ComposeMail takes its
 * result. The message is a plain-text UTF-8 MIME mail whose body is base64 in 76-character lines.
 */
#include "Delivery.h"

#include "Platform.h"
#include "Text.h"
#include "agentqx_abi.h"

#include <unistd.h>

#include <ctime>

namespace agentqx {

namespace {

bool UsableAddress(const std::string& address)
{
    const auto at = address.find('@');
    // The '@' must be neither the first nor the last character.
    if (at == std::string::npos || at == 0 || at + 1 == address.size())
        return false;
    // Control characters, space, DEL and the characters that would bracket or split an address in
    // a header are refused.
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == ',' || c == ';')
            return false;
    return true;
}

}  // namespace

std::int32_t RecipientFor(const Config& config, char type, const std::string& address, std::string& recipient)
{
    const auto pattern = config.Patterns.find(type);
    if (type == 0 || pattern == config.Patterns.end())
        return ErrUndeliverableType;
    std::string out;
    const std::string& p = pattern->second;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // Each "%s" is replaced by address and any other '%' is copied as is. With the pattern
        // "%s@host", the address "1234" gives "1234@host".
        if (p[i] == '%' && i + 1 < p.size() && p[i + 1] == 's') {
            out += address;
            ++i;
        } else {
            out.push_back(p[i]);
        }
    }
    if (!UsableAddress(out))
        return ErrBadAddress;
    // recipient changes only when the result is usable.
    recipient = out;
    return ResultOk;
}

OutgoingMail ComposeMail(const Config& config, const std::string& recipient, char type, const std::string& subject,
                         const std::string& body, unsigned char finalByte)
{
    static unsigned serial = 0;
    const std::time_t now = std::time(nullptr);
    const std::string host = HostName();

    OutgoingMail mail;
    mail.From = config.Smtp.From;
    mail.Recipient = recipient;
    std::string& t = mail.Text;
    t += "Date: " + MailDate(now) + "\r\n";
    t += "From: " + mail.From + "\r\n";
    t += "To: " + recipient + "\r\n";
    t += "Subject: " + EncodeHeaderText(subject) + "\r\n";
    // Time, process id and a per-process counter together keep Message-IDs apart.
    t += "Message-ID: <" + std::to_string(now) + "." + std::to_string(::getpid()) + "." + std::to_string(++serial)
         + ".agentqx@" + host + ">\r\n";
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: text/plain; charset=UTF-8\r\n";
    t += "Content-Transfer-Encoding: base64\r\n";
    // A type that is not printable ASCII is shown as '?'.
    t += std::string("X-Agentqx-Type: ") + (type >= 0x21 && type < 0x7F ? type : '?') + "\r\n";
    t += "X-Agentqx-Final: " + std::to_string(finalByte) + "\r\n";
    t += "\r\n";
    t += Base64(WithCrLf(body), 76) + "\r\n";
    return mail;
}

}  // namespace agentqx
