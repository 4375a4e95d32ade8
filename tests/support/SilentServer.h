// A server that takes connections and never says a word: a socket listening on a
// loopback port that nobody accepts from. The kernel completes each connection, so a
// client sees it connected and then waits for a greeting that never comes. Needs no
// event loop.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGlobal>

namespace orvex::test {

class SilentServer {
public:
    SilentServer()
    {
        Socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (Socket < 0 || ::bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(Socket, 64) != 0
            || ::getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        Port = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        if (Socket >= 0)
            ::close(Socket);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    quint16 Port = 0;  // 0: the socket could not be set up

private:
    int Socket = -1;
};

}  // namespace orvex::test
