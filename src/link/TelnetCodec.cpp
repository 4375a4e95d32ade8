/*
 * A byte-at-a-time Telnet state machine. Feed moves St through Data, Iac, Option, Sub and SubIac,
 * passes data bytes out, and hands commands to onOption and finished subnegotiations to
 * onSubnegotiation. Us and Him keep an Enabled and a Requested flag for each option byte. Start
 * marks its offers as Requested, so calling it before Feed keeps the server's agreement from being
 * answered again. When the server sends DO for COM port control, appendSettings queues the wanted
 * settings. The server's replies at command+100 fill Acks, which SettingsAcknowledged compares
 * with Wanted.
 */
#include "link/TelnetCodec.h"

namespace orvex {

using namespace telnet;

namespace {
// Options this side performs; a DO for any other option is answered with WONT.
bool weSupport(uint8_t option) { return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort; }
// Server echo is refused: what the agent writes is no text to be shown back.
bool serverMaySupport(uint8_t option) { return option == OptBinary || option == OptSuppressGoAhead; }

void put(std::vector<uint8_t>& out, uint8_t command, uint8_t option)
{
    out.push_back(IAC);
    out.push_back(command);
    out.push_back(option);
}

// The value is escaped, so a 0xFF byte is doubled. A baud of 255 goes out as 0,0,0,255,255.
void putComPort(std::vector<uint8_t>& out, uint8_t command, const uint8_t* value, size_t n)
{
    out.push_back(IAC);
    out.push_back(SB);
    out.push_back(OptComPort);
    out.push_back(command);
    TelnetClient::EscapeData(value, n, out);
    out.push_back(IAC);
    out.push_back(SE);
}
}  // namespace

// Feed never lets Sub grow past MaxSubnegotiation, so this reserve is the buffer's full size.
TelnetClient::TelnetClient(const ComPortSettings& wanted) : Wanted(wanted) { Sub.reserve(MaxSubnegotiation); }

std::vector<uint8_t> TelnetClient::Start()
{
    std::vector<uint8_t> out;
    // The Requested flag makes the server's matching DO or WILL count as an answer, so it gets no
    // reply of its own.
    for (uint8_t option : {OptBinary, OptSuppressGoAhead, OptComPort}) {
        Us[option].Requested = true;
        put(out, WILL, option);
    }
    for (uint8_t option : {OptBinary, OptSuppressGoAhead}) {
        Him[option].Requested = true;
        put(out, DO, option);
    }
    return out;
}

void TelnetClient::EscapeData(const uint8_t* data, size_t n, std::vector<uint8_t>& out)
{
    for (size_t i = 0; i < n; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC)
            out.push_back(IAC);
    }
}

bool TelnetClient::SettingsAcknowledged() const
{
    // A field with Wanted 0 counts as acknowledged. An acknowledgement whose value is 0 leaves its
    // field unacknowledged.
    return (Wanted.Baud == 0 || Acks.Baud != 0) && (Wanted.DataSize == 0 || Acks.DataSize != 0)
           && (Wanted.Parity == 0 || Acks.Parity != 0) && (Wanted.StopSize == 0 || Acks.StopSize != 0);
}

void TelnetClient::appendSettings(std::vector<uint8_t>& reply) const
{
    if (Wanted.Baud != 0) {
        // Big-endian: 9600 (0x2580) becomes 00 00 25 80.
        const uint8_t b[4] = {uint8_t(Wanted.Baud >> 24), uint8_t(Wanted.Baud >> 16), uint8_t(Wanted.Baud >> 8), uint8_t(Wanted.Baud)};
        putComPort(reply, SetBaudRate, b, 4);
    }
    if (Wanted.DataSize != 0)
        putComPort(reply, SetDataSize, &Wanted.DataSize, 1);
    if (Wanted.Parity != 0)
        putComPort(reply, SetParity, &Wanted.Parity, 1);
    if (Wanted.StopSize != 0)
        putComPort(reply, SetStopSize, &Wanted.StopSize, 1);
    // Flow control off and the two zero masks are sent every time, even when no field is wanted.
    const uint8_t noFlowControl = 1, none = 0;
    putComPort(reply, SetControl, &noFlowControl, 1);
    // The agent watches no line or modem state: the server need not report changes.
    putComPort(reply, SetLineStateMask, &none, 1);
    putComPort(reply, SetModemStateMask, &none, 1);
}

void TelnetClient::onOption(uint8_t command, uint8_t option, std::vector<uint8_t>& reply)
{
    // Only a change of state is answered, so that two sides never loop on agreements.
    switch (command) {
    case DO: {
        OptionState& o = Us[option];
        if (!weSupport(option)) {
            put(reply, WONT, option);
            break;
        }
        // Settings go out each time the option changes from disabled to enabled. After Start, the
        // first DO 44 sends them without a WILL; a repeated DO 44 sends nothing.
        if (!o.Enabled) {
            o.Enabled = true;
            if (!o.Requested)
                put(reply, WILL, option);
            if (option == OptComPort)
                appendSettings(reply);
        }
        o.Requested = false;
        break;
    }
    case DONT: {
        OptionState& o = Us[option];
        if (o.Enabled)
            put(reply, WONT, option);
        // Refused is never cleared, not even by a later DO.
        if (option == OptComPort && (o.Enabled || o.Requested))
            Refused = true;
        // Clearing the state lets a later DO enable the option again and send the settings again.
        o = OptionState{};
        break;
    }
    case WILL: {
        OptionState& o = Him[option];
        // Echo and any other option the server offers are refused with DONT.
        if (!serverMaySupport(option)) {
            put(reply, DONT, option);
            break;
        }
        if (!o.Enabled) {
            o.Enabled = true;
            if (!o.Requested)
                put(reply, DO, option);
        }
        o.Requested = false;
        break;
    }
    case WONT: {
        OptionState& o = Him[option];
        if (o.Enabled)
            put(reply, DONT, option);
        o = OptionState{};
        break;
    }
    default: break;
    }
}

void TelnetClient::onSubnegotiation()
{
    // IAC SB COM-PORT-OPTION <command + 100> <value> IAC SE: the server's acknowledgement.
    if (Sub.size() < 2 || Sub[0] != OptComPort)
        return;
    // The value begins after the option byte and the command byte.
    const uint8_t command = Sub[1];
    const uint8_t* value = Sub.data() + 2;
    const size_t n = Sub.size() - 2;
    switch (command) {
    // The server's acknowledgements arrive at ServerOffset plus the client's command number.
    case ServerOffset + SetBaudRate:
        if (n >= 4)
            Acks.Baud = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 | uint32_t(value[2]) << 8 | value[3];
        break;
    case ServerOffset + SetDataSize:
        if (n >= 1)
            Acks.DataSize = value[0];
        break;
    case ServerOffset + SetParity:
        if (n >= 1)
            Acks.Parity = value[0];
        break;
    case ServerOffset + SetStopSize:
        if (n >= 1)
            Acks.StopSize = value[0];
        break;
    default: break;  // line and modem state notices, flow control, signatures: nothing to do
    }
}

// St, Command and Sub persist between calls, so a command split across two reads resumes where it
// stopped.
void TelnetClient::Feed(const uint8_t* in, size_t n, std::vector<uint8_t>& data, std::vector<uint8_t>& reply)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (St) {
        case State::Data:
            if (b == IAC)
                St = State::Iac;
            else
                data.push_back(b);
            break;
        case State::Iac:
            if (b == IAC) {
                data.push_back(IAC);
                St = State::Data;
            } else if (b == DO || b == DONT || b == WILL || b == WONT) {
                Command = b;
                St = State::Option;
            } else if (b == SB) {
                Sub.clear();
                St = State::Sub;
            } else {
                // NOP, data mark, break, interrupt, abort output, are-you-there, erase
                // character or line, go ahead, or a byte no command: nothing for the link.
                St = State::Data;
            }
            break;
        case State::Option:
            onOption(Command, b, reply);
            St = State::Data;
            break;
        case State::Sub:
            if (b == IAC)
                St = State::SubIac;
            else if (Sub.size() < MaxSubnegotiation)
                Sub.push_back(b);
            break;
        case State::SubIac:
            if (b == SE) {
                onSubnegotiation();
                St = State::Data;
            } else if (b == IAC) {
                if (Sub.size() < MaxSubnegotiation)
                    Sub.push_back(IAC);
                St = State::Sub;
            } else {
                // A command inside a subnegotiation ends it unfinished; the command is taken
                // as if the subnegotiation had not been there.
                St = State::Iac;
                // The byte is read again in the Iac state. When i is 0, the unsigned wrap is
                // undone by the loop's ++i.
                --i;
            }
            break;
        }
    }
}

}  // namespace orvex
