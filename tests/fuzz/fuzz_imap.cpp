// What an IMAP server may send to the mail library's mailbox looks, on any bytes: the
// responses framed out of them are the same however the bytes are split into reads; each
// response has one text part more than literals, and at most the bound of literals; a
// status response (tagged, BYE) or a continuation carries none; a response code is one
// word in capitals; the responses a look reads give UIDs and UIDVALIDITYs that are never 0
// and a type that is 'H', 'F' or 'T'. And any imap= URL:
// a folder it accepts is UTF-8 without control characters, and goes to the server as one
// quoted string of printable ASCII.
//
// Input: byte 0 chooses. Below 0xF0: the server's bytes follow, read in pieces of
// (byte 0 % 16) + 1 bytes. From 0xF0: an imap= URL follows.
#include "FuzzCheck.h"
#include "ImapResponse.h"
#include "ImapUrl.h"
#include "MessageType.h"

#include <string>
#include <string_view>
#include <vector>

using namespace agentqx;

namespace {

std::vector<ImapResponse> Frame(std::string_view bytes, std::size_t piece)
{
    ImapResponseReader reader;
    std::vector<ImapResponse> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.Add(bytes.substr(at, piece));
        ImapResponse response;
        ImapResponseReader::Result result;
        while ((result = reader.Next(response)) == ImapResponseReader::Result::Response)
            out.push_back(response);
        if (result == ImapResponseReader::Result::TooLong)
            break;
    }
    return out;
}

void CheckResponse(const ImapResponse& response)
{
    FUZZ_CHECK(response.Text.size() == response.Literals.size() + 1);
    FUZZ_CHECK(response.Literals.size() <= ImapResponseReader::MaxLiterals);
    for (char c : ResponseCodeOf(response.Text.front()))
        FUZZ_CHECK(c != ' ' && c != ']' && !(c >= 'a' && c <= 'z'));
    IsListResponse(response);
    for (const std::string& literal : response.Literals)
        FUZZ_CHECK(literal.size() <= ImapResponseReader::MaxLiteralKept);
    if (const auto validity = UidValidityOf(response))
        FUZZ_CHECK(*validity != 0);
    std::vector<std::uint32_t> uids;
    if (SearchResultOf(response, uids))
        for (std::uint32_t uid : uids)
            FUZZ_CHECK(uid != 0);
    std::uint32_t uid = 0;
    std::string header;
    if (HeaderFetchOf(response, uid, header)) {
        FUZZ_CHECK(uid != 0);
        const char type = TypeOfHeader(header);
        FUZZ_CHECK(type == 'H' || type == 'F' || type == 'T');
    }
    ImapStatus status;
    if (IsCompletion(response, "o1", status) || IsBye(response) || IsContinuation(response))
        FUZZ_CHECK(response.Literals.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] >= 0xF0) {
        ImapLocation location;
        std::string error;
        if (!ParseImapUrl(std::string(rest), location, error))
            return 0;
        FUZZ_CHECK(!location.Host.empty() && !location.Folder.empty());
        for (unsigned char c : location.Folder)
            FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        const std::string quoted = ImapQuotedMailbox(location.Folder);
        FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
        for (unsigned char c : quoted)
            FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
        return 0;
    }
    const std::vector<ImapResponse> whole = Frame(rest, rest.size() ? rest.size() : 1);
    const std::vector<ImapResponse> pieces = Frame(rest, data[0] % 16 + 1);
    FUZZ_CHECK(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].Text == pieces[i].Text && whole[i].Literals == pieces[i].Literals);
        CheckResponse(whole[i]);
    }
    return 0;
}
