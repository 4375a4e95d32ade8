// One connection to an IMAP server. libcurl opens it: the connection, TLS (from the
// start or through STARTTLS), the certificate check and the login. The mailbox looks
// then send their commands over it and read the answers (ImapResponse.h).
//
// Every wait goes through the thread's multi handle, so whoever sets stop and calls
// curl_multi_wakeup ends it at once; a server that falls silent for the time-out ends it
// too. Closing never waits for the server.
#pragma once

#include "Config.h"
#include "ImapResponse.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace agentqx {

enum class ImapFault {
    None,
    Unreachable,   // no connection, TLS failed, silent for the time-out, closed, or nonsense
    LoginRefused,  // the server refused the user and password
    Stopped,       // stop was set
};

// The answer to one command: how it completed and the data that came with it.
struct ImapReply {
    ImapStatus Status = ImapStatus::Bad;
    std::string Completion;              // the completion line
    std::vector<ImapResponse> Data;      // untagged responses before it
};

class ImapConnection {
public:
    // label names the mailbox in the debug traces.
    ImapConnection(const ImapConfig& config, std::string label, CURLM* multi, const std::atomic<bool>& stop);
    ~ImapConnection();
    ImapConnection(const ImapConnection&) = delete;
    ImapConnection& operator=(const ImapConnection&) = delete;

    using Clock = std::chrono::steady_clock;

    ImapFault Open();
    // No exchange goes on past this point, however steadily the server sends: a look has
    // a deadline of its own beside the time-out for each answer.
    void SetDeadline(Clock::time_point deadline) { Deadline = deadline; }
    // Sends the commands (without tags) in one write, then reads until each has completed.
    ImapFault Exchange(const std::vector<std::string>& commands, std::vector<ImapReply>& replies);
    // Whether the server named IDLE among its capabilities while libcurl logged in.
    bool OffersIdle() const { return IdleOffered; }
    // IDLE on the folder selected last: waits until the server reports a change (changed
    // set), until until, or for stop; then ends the IDLE. refused: the server said NO or
    // BAD to IDLE (the connection stays usable).
    ImapFault Idle(Clock::time_point until, bool& changed, bool& refused);
    // Why the last Open or Exchange failed, for the operator (never holds a password).
    const std::string& Failure() const { return FailureText; }
    // Commands sent since the connection was opened (the login not counted).
    unsigned long CommandsSent() const { return Sent; }

private:
    ImapFault Fail(ImapFault fault, std::string text);
    ImapFault Send(const std::string& bytes);
    // Reads what has arrived, waiting for it until silentUntil (or the look's deadline).
    ImapFault Receive(Clock::time_point silentUntil);
    // Waits until the socket is ready for what events asks, the deadline passes or stop.
    ImapFault Wait(short events, Clock::time_point deadline);
    // The next complete response, read within silentUntil (and the look's deadline).
    ImapFault NextResponse(ImapResponse& response, Clock::time_point silentUntil);
    Clock::duration Timeout() const;
    Clock::time_point AnswerDeadline() const;
    void NoteCapabilities(std::string_view line);

    const ImapConfig& Config;
    const std::string Label;
    CURLM* const Multi;
    const std::atomic<bool>& Stop;
    CURL* Easy = nullptr;
    bool Added = false;
    curl_socket_t Socket = CURL_SOCKET_BAD;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    ImapResponseReader Reader;
    unsigned long NextTag = 0;
    unsigned long Sent = 0;
    std::string FailureText;
    Clock::time_point Deadline = Clock::time_point::max();
    bool IdleOffered = false;

    static int OnSocketOpened(void* self, curl_socket_t socket, curlsocktype);
    static int OnSocketClosed(void* self, curl_socket_t socket);
    static int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self);
};

}  // namespace agentqx
