/*
 * Drives an IMAP session over a libcurl easy handle attached to the thread's multi handle. Open
 * lets libcurl connect, do TLS and log in in connect-only mode; Exchange and Idle then write
 * tagged commands with curl_easy_send and parse what curl_easy_recv returns through
 * ImapResponseReader. Every wait goes through Wait, which polls the multi handle on the socket, so
 * stop and a wakeup end it. Each answer has its own time-out, renewed by arriving bytes, while
 * Deadline caps the whole look. The socket callbacks track the socket so that the destructor can
 * cut it.
 */
#include "ImapConnection.h"

#include "DialogueMasking.h"
#include "Diagnostics.h"
#include "ImapUrl.h"
#include "Platform.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace agentqx {

namespace {

long Milliseconds(std::chrono::steady_clock::duration d)
{
    // Truncates to whole milliseconds, so 999 microseconds gives 0; the callers raise the result
    // to at least 1.
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// "* OK ...": the server's own remarks ("Still here") during IDLE, no change.
bool StartsWithStatusOk(const ImapResponse& response)
{
    // The untagged prefix "* " is taken as given at positions 0 and 1, so only the third and
    // fourth characters are compared: "* OK" and "* ok Still here" match, "* OKAY" does not.
    const std::string& line = response.Text.front();
    return line.size() >= 4 && (line[2] == 'O' || line[2] == 'o') && (line[3] == 'K' || line[3] == 'k')
           && (line.size() == 4 || line[4] == ' ');
}

std::string_view WithoutLineEnd(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

ImapConnection::ImapConnection(const ImapConfig& config, std::string label, CURLM* multi,
                               const std::atomic<bool>& stop)
    : Config(config), Label(std::move(label)), Multi(multi), Stop(stop)
{
}

ImapConnection::~ImapConnection()
{
    // Open never ran or curl_easy_init failed, so there is nothing to release.
    if (!Easy)
        return;
    // libcurl says goodbye with LOGOUT and waits for the answer; a server that is gone or
    // silent must not hold the thread, so the socket is cut first and that wait ends at once.
    if (Socket != CURL_SOCKET_BAD)
        CutSocket(Socket);
    // Only a handle that Open added to the multi handle is removed from it, and that happens
    // before the cleanup.
    if (Added)
        curl_multi_remove_handle(Multi, Easy);
    curl_easy_cleanup(Easy);
}

std::chrono::steady_clock::duration ImapConnection::Timeout() const
{
    // TimeoutSeconds may be fractional: 2.5 becomes 2500 ms of steady clock.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(Config.TimeoutSeconds));
}

int ImapConnection::OnSocketOpened(void* self, curl_socket_t socket, curlsocktype)
{
    // Records each socket libcurl opens, so that the destructor can cut a connection that is still
    // logging in.
    static_cast<ImapConnection*>(self)->Socket = socket;
    return CURL_SOCKOPT_OK;
}

int ImapConnection::OnSocketClosed(void* self, curl_socket_t socket)
{
    auto* connection = static_cast<ImapConnection*>(self);
    // The socket is forgotten only if it is the recorded one, so the destructor does not cut a
    // descriptor that is already closed.
    if (connection->Socket == socket)
        connection->Socket = CURL_SOCKET_BAD;
    return CloseSocket(socket);
}

// libcurl's part of the dialogue (greeting, capabilities, STARTTLS, login): the server's
// capabilities are noted; with the debug bit it is shown, and what the client sends
// passes the masking, so no credential is shown.
int ImapConnection::OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* self)
{
    auto* connection = static_cast<ImapConnection*>(self);
    const std::string_view text = WithoutLineEnd(std::string_view(data, size));
    // Capabilities are noted whether or not the debug bit is set, because OffersIdle depends on
    // them.
    if (type == CURLINFO_HEADER_IN)
        connection->NoteCapabilities(text);
    if (!DiagnosticOn(DebugImap))
        return 0;
    if (type == CURLINFO_HEADER_OUT)
        TraceImap(connection->Label, '>', ImapLoginLineForTrace(text));
    else if (type == CURLINFO_HEADER_IN)
        TraceImap(connection->Label, '<', text);
    else if (type == CURLINFO_TEXT)
        TraceImap(connection->Label, '*', text);
    return 0;
}

// "* CAPABILITY ..." or "... [CAPABILITY ...] ...": the latest list counts (the one after
// the login may differ from the greeting's).
void ImapConnection::NoteCapabilities(std::string_view line)
{
    // The match ignores case because it runs on an upper-cased copy.
    std::string upper(line);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t at = upper.find("CAPABILITY ");
    // CAPABILITY must start the line or follow a space or '[', so a word such as "XCAPABILITY "
    // does not count.
    if (at == std::string::npos || (at > 0 && upper[at - 1] != ' ' && upper[at - 1] != '['))
        return;
    // 11 is the length of "CAPABILITY ".
    at += 11;
    // The list ends at ']' inside a response code, or at the end of the line when there is none,
    // because find then returns npos and substr takes the rest. "* OK [CAPABILITY IMAP4rev1 IDLE]
    // ready" gives "IMAP4REV1 IDLE", and padding the list with spaces matches IDLE only as a whole
    // word.
    const std::string list = upper.substr(at, upper.find(']', at) - at);
    IdleOffered = (" " + list + " ").find(" IDLE ") != std::string::npos;
}

ImapFault ImapConnection::Fail(ImapFault fault, std::string text)
{
    // Only the latest failure text is kept, and Failure returns it.
    FailureText = std::move(text);
    return fault;
}

ImapFault ImapConnection::Open()
{
    Easy = curl_easy_init();
    if (!Easy)
        return Fail(ImapFault::Unreachable, "libcurl could not make a handle");
    // Tls 2 means TLS from the start (imaps); Tls 1 demands STARTTLS through CURLOPT_USE_SSL
    // below.
    const std::string url = std::string(Config.Tls == 2 ? "imaps://" : "imap://") + UrlHost(Config.Host) + ":"
                            + std::to_string(Config.Port) + "/";
    // At least 1 ms, because to libcurl a zero means the default or no limit, not an immediate
    // time-out.
    const long timeoutMs = std::max(1L, Milliseconds(Timeout()));
    curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
    // libcurl connects and logs in; the conversation after that is the looks' own.
    curl_easy_setopt(Easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(Easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    // This option takes whole seconds, so the value is rounded up: 2500 ms becomes 3 s.
    curl_easy_setopt(Easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(std::ceil(timeoutMs / 1000.0)));
#if LIBCURL_VERSION_NUM >= 0x075700
    curl_easy_setopt(Easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    if (Config.Tls == 1)
        curl_easy_setopt(Easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // Certificate checks are turned off only when TLS is in use and the configuration asks for it.
    if (Config.Tls != 0 && !Config.VerifyPeer) {
        curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(Easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!Config.CaFile.empty())
        curl_easy_setopt(Easy, CURLOPT_CAINFO, Config.CaFile.c_str());
    // A NAT or firewall that forgets an idle connection would otherwise cost the next look
    // a whole time-out; probes keep the entry alive and find a dead peer.
    curl_easy_setopt(Easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(Easy, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(Easy, CURLOPT_TCP_KEEPINTVL, 20L);
    curl_easy_setopt(Easy, CURLOPT_USERNAME, Config.User.c_str());
    curl_easy_setopt(Easy, CURLOPT_PASSWORD, Config.Password.c_str());
    curl_easy_setopt(Easy, CURLOPT_LOGIN_OPTIONS, Config.LoginOptions.c_str());
    curl_easy_setopt(Easy, CURLOPT_ERRORBUFFER, ErrorBuffer);
    curl_easy_setopt(Easy, CURLOPT_SOCKOPTFUNCTION, &ImapConnection::OnSocketOpened);
    curl_easy_setopt(Easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETFUNCTION, &ImapConnection::OnSocketClosed);
    curl_easy_setopt(Easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(Easy, CURLOPT_DEBUGFUNCTION, &ImapConnection::OnDebug);
    curl_easy_setopt(Easy, CURLOPT_DEBUGDATA, this);
    // The debug callback runs only with VERBOSE set, and capability noting depends on that
    // callback even when tracing is off.
    curl_easy_setopt(Easy, CURLOPT_VERBOSE, 1L);
    if (curl_multi_add_handle(Multi, Easy) != CURLM_OK)
        return Fail(ImapFault::Unreachable, "libcurl could not take the connection");
    Added = true;

    // Starts as a failure, so a loop left by a multi error, or without a DONE message for this
    // handle, counts as unreachable.
    CURLcode result = CURLE_FAILED_INIT;
    for (;;) {
        // Stop is checked on every round; curl_multi_poll below waits at most 1000 ms, and a
        // curl_multi_wakeup ends that wait early.
        if (Stop.load())
            return Fail(ImapFault::Stopped, "stopped");
        int running = 0;
        if (curl_multi_perform(Multi, &running) != CURLM_OK)
            break;
        // With nothing running, the connect-only transfer is over: either logged in or failed.
        if (running == 0) {
            int left = 0;
            // All queued messages are drained, and only the DONE message for this handle sets the
            // result.
            while (CURLMsg* message = curl_multi_info_read(Multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == Easy)
                    result = message->data.result;
            break;
        }
        if (curl_multi_poll(Multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
            break;
    }
    if (result != CURLE_OK) {
        std::string text = ErrorBuffer[0] ? ErrorBuffer : curl_easy_strerror(result);
        text += " (libcurl " + std::to_string(static_cast<int>(result)) + ")";
        // Only CURLE_LOGIN_DENIED counts as a refused login; every other libcurl error counts as
        // unreachable.
        return Fail(result == CURLE_LOGIN_DENIED ? ImapFault::LoginRefused : ImapFault::Unreachable, text);
    }
    curl_socket_t active = CURL_SOCKET_BAD;
    // In connect-only mode the connection stays open after the login, and its socket is the one
    // that Wait later polls.
    if (curl_easy_getinfo(Easy, CURLINFO_ACTIVESOCKET, &active) != CURLE_OK || active == CURL_SOCKET_BAD)
        return Fail(ImapFault::Unreachable, "no connection after the login");
    Socket = active;
    return ImapFault::None;
}

ImapFault ImapConnection::Wait(short events, Clock::time_point deadline)
{
    for (;;) {
        if (Stop.load())
            return Fail(ImapFault::Stopped, "stopped");
        const Clock::time_point now = Clock::now();
        // The text shows which limit passed: the look's Deadline, or only the time-out for this
        // answer. Idle relies on the second text.
        if (now >= deadline)
            return Fail(ImapFault::Unreachable, now >= Deadline ? "the look took longer than the library allows"
                                                                : "no answer within the time-out");
        curl_waitfd fd{Socket, events, 0};
        int ready = 0;
        // The poll lasts no longer than the remaining time and at least 1 ms. A wakeup returns
        // with revents 0, and the loop then checks stop again.
        if (curl_multi_poll(Multi, &fd, 1, static_cast<int>(std::max(1L, Milliseconds(deadline - now))), &ready)
            != CURLM_OK)
            return Fail(ImapFault::Unreachable, "waiting for the server failed");
        // Readiness, or an error or hang-up on the socket, hands control back; the caller's send
        // or recv then finds out which.
        if (fd.revents != 0)
            return ImapFault::None;
    }
}

ImapFault ImapConnection::Send(const std::string& bytes)
{
    std::size_t done = 0;
    // One deadline covers the whole write and is not renewed after partial writes.
    const Clock::time_point deadline = AnswerDeadline();
    while (done < bytes.size()) {
        std::size_t n = 0;
        const CURLcode rc = curl_easy_send(Easy, bytes.data() + done, bytes.size() - done, &n);
        if (rc == CURLE_OK) {
            done += n;
            continue;
        }
        if (rc != CURLE_AGAIN)
            return Fail(ImapFault::Unreachable, std::string("sending failed: ") + curl_easy_strerror(rc));
        if (const ImapFault fault = Wait(CURL_WAIT_POLLOUT, deadline); fault != ImapFault::None)
            return fault;
    }
    return ImapFault::None;
}

ImapConnection::Clock::time_point ImapConnection::AnswerDeadline() const
{
    return std::min(Clock::now() + Timeout(), Deadline);
}

ImapFault ImapConnection::Receive(Clock::time_point silentUntil)
{
    for (;;) {
        if (Stop.load())
            return Fail(ImapFault::Stopped, "stopped");
        char buffer[16384];
        std::size_t n = 0;
        const CURLcode rc = curl_easy_recv(Easy, buffer, sizeof buffer, &n);
        if (rc == CURLE_OK) {
            // A successful read of zero bytes means the peer closed the connection.
            if (n == 0)
                return Fail(ImapFault::Unreachable, "the server closed the connection");
            Reader.Add(std::string_view(buffer, n));
            // Returns after a single read; NextResponse calls again until the reader holds a
            // complete response.
            return ImapFault::None;
        }
        if (rc != CURLE_AGAIN)
            return Fail(ImapFault::Unreachable, std::string("receiving failed: ") + curl_easy_strerror(rc));
        if (const ImapFault fault = Wait(CURL_WAIT_POLLIN, std::min(silentUntil, Deadline)); fault != ImapFault::None)
            return fault;
    }
}

// The time-out counts from the last bytes; the look's deadline does not move.
ImapFault ImapConnection::NextResponse(ImapResponse& response, Clock::time_point silentUntil)
{
    for (;;) {
        switch (Reader.Next(response)) {
        case ImapResponseReader::Result::Response:
            // The trace shows the first line only; " ..." marks literals that are left out.
            TraceImap(Label, '<', response.Literals.empty() ? response.Text.front() : response.Text.front() + " ...");
            return ImapFault::None;
        case ImapResponseReader::Result::TooLong:
            return Fail(ImapFault::Unreachable, "an answer larger than the library takes");
        case ImapResponseReader::Result::NeedMore:
            break;
        }
        if (const ImapFault fault = Receive(silentUntil); fault != ImapFault::None)
            return fault;
        // After each read a finite silence limit moves forward, so a slow but steady answer is not
        // cut. With a 30 s time-out and bytes at 20 s, the limit moves to 50 s. Deadline still
        // caps it, inside Receive.
        if (silentUntil != Clock::time_point::max())
            silentUntil = Clock::now() + Timeout();
    }
}

ImapFault ImapConnection::Idle(Clock::time_point until, bool& changed, bool& refused)
{
    changed = false;
    refused = false;
    // Deadline is lifted so that the IDLE may run until until. Wait's failures then carry the
    // time-out text that the check below depends on.
    Deadline = Clock::time_point::max();  // the look is over
    // Tags are "o1", "o2" and so on, from a counter shared with Exchange, so that each tag is
    // unique on the connection.
    const std::string tag = "o" + std::to_string(++NextTag);
    TraceImap(Label, '>', tag + " IDLE");
    if (const ImapFault fault = Send(tag + " IDLE\r\n"); fault != ImapFault::None)
        return fault;
    ++Sent;
    ImapResponse response;
    ImapStatus status = ImapStatus::Bad;
    // Until the server says it idles: what it reports meanwhile is a change as well.
    for (;;) {
        if (const ImapFault fault = NextResponse(response, Clock::now() + Timeout()); fault != ImapFault::None)
            return fault;
        // A tagged completion before any "+" means the server finished IDLE without idling. This
        // is reported as refused and is no fault.
        if (IsCompletion(response, tag, status)) {
            refused = true;
            return ImapFault::None;
        }
        if (IsBye(response))
            return Fail(ImapFault::Unreachable, "the server ended the session: " + response.Text.front());
        // The "+" continuation means the server is now idling.
        if (IsContinuation(response))
            break;
        if (IsUntagged(response) && !StartsWithStatusOk(response))
            changed = true;
    }
    while (!changed) {
        const Clock::time_point now = Clock::now();
        if (now >= until)
            break;
        // Only what is there already, or arrives before until; a quiet server is no fault.
        if (Reader.Next(response) == ImapResponseReader::Result::Response) {
            TraceImap(Label, '<', response.Text.front());
            if (IsBye(response))
                return Fail(ImapFault::Unreachable, "the server ended the session: " + response.Text.front());
            if (IsUntagged(response) && !StartsWithStatusOk(response))
                changed = true;
            continue;
        }
        const ImapFault fault = Receive(until);
        // A server that stays quiet until until makes Receive fail with the time-out text; that is
        // the normal end of the idle wait, not a fault.
        if (fault == ImapFault::Unreachable && Clock::now() >= until && FailureText == "no answer within the time-out")
            break;
        if (fault != ImapFault::None)
            return fault;
    }
    TraceImap(Label, '>', "DONE");
    if (const ImapFault fault = Send("DONE\r\n"); fault != ImapFault::None)
        return fault;
    // Untagged responses after DONE are read and dropped until the tagged completion arrives;
    // changed has already been decided.
    for (;;) {
        if (const ImapFault fault = NextResponse(response, Clock::now() + Timeout()); fault != ImapFault::None)
            return fault;
        if (IsCompletion(response, tag, status))
            return ImapFault::None;
        if (IsBye(response))
            return Fail(ImapFault::Unreachable, "the server ended the session: " + response.Text.front());
    }
}

ImapFault ImapConnection::Exchange(const std::vector<std::string>& commands, std::vector<ImapReply>& replies)
{
    // One reply per command, in the same order, reset from any earlier call.
    replies.assign(commands.size(), ImapReply());
    std::vector<std::string> tags;
    std::string bytes;
    for (const std::string& command : commands) {
        tags.push_back("o" + std::to_string(++NextTag));
        TraceImap(Label, '>', tags.back() + " " + command);
        // Every command is put in one buffer and sent with one Send, pipelined, rather than one
        // round trip each.
        bytes += tags.back() + " " + command + "\r\n";
    }
    if (const ImapFault fault = Send(bytes); fault != ImapFault::None)
        return fault;
    Sent += commands.size();

    std::size_t current = 0;
    // Completions must come in order. A completion for a later tag, or a continuation, ends the
    // exchange as an answer not understood.
    while (current < tags.size()) {
        ImapResponse response;
        if (const ImapFault fault = NextResponse(response, Clock::now() + Timeout()); fault != ImapFault::None)
            return fault;
        ImapStatus status = ImapStatus::Bad;
        if (IsCompletion(response, tags[current], status)) {
            replies[current].Status = status;
            replies[current].Completion = std::move(response.Text.front());
            ++current;
        } else if (IsBye(response)) {
            return Fail(ImapFault::Unreachable, "the server ended the session: " + response.Text.front());
        } else if (IsUntagged(response)) {
            // Untagged data goes to the command still waiting for its completion: with commands A
            // and B, "* 3 EXISTS" before A completes goes to replies[0].
            replies[current].Data.push_back(std::move(response));
        } else {
            return Fail(ImapFault::Unreachable, "an answer the library does not understand");
        }
    }
    return ImapFault::None;
}

}  // namespace agentqx
