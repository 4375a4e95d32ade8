// The client side of Telnet (RFC 854) with the COM Port Control option (RFC 2217), as pure
// code: bytes from the server go in, the data bytes among them and the replies the server
// must get come out. Data byte 0xFF travels doubled (IAC IAC). No event loop, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex {

namespace telnet {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OptBinary = 0, OptEcho = 1, OptSuppressGoAhead = 3, OptComPort = 44;
// COM port control commands from the client; the server answers each with command + 100.
constexpr uint8_t SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4, SetControl = 5,
                  SetLineStateMask = 10, SetModemStateMask = 11;
constexpr uint8_t ServerOffset = 100;
}  // namespace telnet

// Line settings in the option's own values: parity 1 none, 2 odd, 3 even, 4 mark, 5 space;
// stop size 1 (one), 2 (two), 3 (one and a half); 0 in a field asks for nothing.
struct ComPortSettings {
    uint32_t Baud = 0;
    uint8_t DataSize = 0;
    uint8_t Parity = 0;
    uint8_t StopSize = 0;
};

class TelnetClient {
public:
    // The settings sent once the server agrees to COM port control.
    explicit TelnetClient(const ComPortSettings& wanted = {});

    // What the client says first: it offers binary transmission and COM port control and
    // asks the server for binary transmission and no go-aheads.
    std::vector<uint8_t> Start();

    // Appends n data bytes to out, each 0xFF doubled.
    static void EscapeData(const uint8_t* data, size_t n, std::vector<uint8_t>& out);

    // Takes n bytes from the server (any split across calls). Data bytes are appended to
    // data, answers for the server to reply; commands are never data.
    void Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& reply);

    // The server's acknowledgements of the settings (0 until it has given one).
    const ComPortSettings& Acknowledged() const { return Acks; }
    // Every field asked for has been acknowledged.
    bool SettingsAcknowledged() const;
    // The server agreed to / refused COM port control.
    bool ComPortAgreed() const { return Us[telnet::OptComPort].Enabled; }
    bool ComPortRefused() const { return Refused; }

    static constexpr size_t MaxSubnegotiation = 64;

private:
    enum class State { Data, Iac, Option, Sub, SubIac };
    struct OptionState {
        bool Enabled = false;
        bool Requested = false;
    };
    void onOption(uint8_t command, uint8_t option, std::vector<uint8_t>& reply);
    void onSubnegotiation();
    void appendSettings(std::vector<uint8_t>& reply) const;

    ComPortSettings Wanted;
    ComPortSettings Acks;
    State St = State::Data;
    uint8_t Command = 0;
    std::vector<uint8_t> Sub;
    OptionState Us[256];   // options this side performs (WILL/WONT)
    OptionState Him[256];  // options the server performs (DO/DONT)
    bool Refused = false;
};

}  // namespace orvex
