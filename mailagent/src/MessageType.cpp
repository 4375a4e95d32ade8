/*
 * Finds a message's type letter by reading its header text line by line up to the first empty
 * line. TypeOfHeader cuts out each line and strips its line end, then hands it to
 * TypeFromHeaderLine, which matches the header name without regard to case and maps the trimmed,
 * lowercased value to a letter.
 */
#include "MessageType.h"

#include <cctype>
#include <string>

namespace agentqx {

bool TypeFromHeaderLine(std::string_view line, char& type)
{
    static constexpr std::string_view header = "x-message-type:";
    if (line.size() < header.size())
        return false;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != header[i])
            return false;
    std::string value(line.substr(header.size()));
    // A value of blanks only finds no position (npos), so this erases everything; the next line
    // then takes npos + 1, which is 0, and leaves the empty value empty.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    for (char& c : value)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    type = value == "voice" ? 'H' : value == "fax" ? 'F' : 'T';
    return true;
}

char TypeOfHeader(std::string_view header)
{
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        std::string_view line = header.substr(0, end);
        // A last line with no '\n' is taken whole, and the loop then ends.
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        // The empty line ends the header, so body lines are never searched.
        if (line.empty())
            break;
        char type = 'T';
        if (TypeFromHeaderLine(line, type))
            return type;
    }
    return 'T';
}

}  // namespace agentqx
