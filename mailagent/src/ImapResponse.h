// The server's side of the IMAP conversation, as far as the mailbox looks need it:
// responses framed out of the received bytes (lines, with the literals a line announces),
// and the few responses the looks ask for read out of them. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agentqx {

// One response. A line that ends in "{n}" announces a literal of n bytes, after which
// the response goes on: Text[i] ends with that "{n}" and Literals[i] holds the bytes, so
// Text has one element more than Literals. Line ends are taken off. Only data responses
// ("* 3 FETCH ...", "* LIST ...") carry literals: a status response (tagged, or untagged
// OK, NO, BAD, BYE, PREAUTH) and a continuation ("+ ...") end with their line, whatever
// their text ends in, and the "{" must start a word.
struct ImapResponse {
    std::vector<std::string> Text{std::string()};
    std::vector<std::string> Literals;
};

// Frames responses out of bytes as they arrive.
class ImapResponseReader {
public:
    // A response longer than this (its lines and literals together), or with more literals,
    // is a server fault; a literal is kept up to its own limit (the rest is read and
    // dropped). The looks ask for one literal per message (its header).
    static constexpr std::size_t MaxResponseText = 32u << 20;
    static constexpr std::size_t MaxLiterals = 64;
    static constexpr std::size_t MaxLiteralKept = 64u << 10;

    enum class Result { Response, NeedMore, TooLong };

    void Add(std::string_view bytes);
    Result Next(ImapResponse& out);
    void Clear();

private:
    std::string Buffer;
    std::size_t Pos = 0;
    ImapResponse Partial;
    std::uint64_t PartialSize = 0;  // line and literal bytes of Partial so far
    std::uint64_t LiteralLeft = 0;
    bool InLiteral = false;
};

enum class ImapStatus { Ok, No, Bad };

// The completion of the command tagged tag ("tag OK ...", "tag NO ...", "tag BAD ...").
bool IsCompletion(const ImapResponse& response, std::string_view tag, ImapStatus& status);
// "* ..." and "* BYE ...": data of the server, and its goodbye.
bool IsUntagged(const ImapResponse& response);
bool IsBye(const ImapResponse& response);
// "+ ...": the server waits for more of the command (IDLE: it is idling).
bool IsContinuation(const ImapResponse& response);
// The response code of a status line, in capitals: "NONEXISTENT" for
// "o1 NO [NONEXISTENT] Mailbox doesn't exist"; empty when the line has none.
std::string ResponseCodeOf(std::string_view statusLine);
// "* LIST (...) "/" name": one folder that a LIST command found.
bool IsListResponse(const ImapResponse& response);

// "* OK [UIDVALIDITY n] ...", as the answer to EXAMINE carries it.
std::optional<std::uint32_t> UidValidityOf(const ImapResponse& response);

// "* SEARCH n n ...": appends the numbers; false for any other response.
bool SearchResultOf(const ImapResponse& response, std::vector<std::uint32_t>& uids);

// "* n FETCH (... UID u ... BODY[HEADER.FIELDS (...)] header ...)": the message's UID and
// the header text the server sent (empty for NIL). False for any other response, and for
// a FETCH without both items (an update the server sends of its own accord).
bool HeaderFetchOf(const ImapResponse& response, std::uint32_t& uid, std::string& header);

}  // namespace agentqx
