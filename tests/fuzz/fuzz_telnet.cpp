// Telnet client with COM port control.
// - The same server bytes fed whole, one byte at a time, and in chunks whose sizes come from
//   the input give the same data bytes, the same replies and the same acknowledgements.
// - Data never grows: every data byte out stands for at least one byte in.
// - The input as data, escaped for the wire, reads back to itself on a fresh client.
#include "FuzzCheck.h"
#include "link/TelnetCodec.h"

#include <vector>

using namespace orvex;

namespace {

struct Out {
    std::vector<uint8_t> Data, Reply;
    ComPortSettings Acks;
};

Out feed(const uint8_t* in, size_t n, size_t chunkSeed)
{
    ComPortSettings wanted;
    wanted.Baud = 19200;
    wanted.DataSize = 8;
    wanted.Parity = 1;
    wanted.StopSize = 1;
    TelnetClient c(wanted);
    c.Start();
    Out o;
    size_t pos = 0, k = 0;
    while (pos < n) {
        size_t chunk = n - pos;
        if (chunkSeed == 1)
            chunk = 1;
        else if (chunkSeed > 1)
            chunk = std::min<size_t>(n - pos, 1 + (in[k++ % n] % 7));
        c.Feed(in + pos, chunk, o.Data, o.Reply);
        pos += chunk;
    }
    o.Acks = c.Acknowledged();
    return o;
}

bool same(const Out& a, const Out& b)
{
    return a.Data == b.Data && a.Reply == b.Reply && a.Acks.Baud == b.Acks.Baud && a.Acks.DataSize == b.Acks.DataSize
           && a.Acks.Parity == b.Acks.Parity && a.Acks.StopSize == b.Acks.StopSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Out whole = feed(data, size, 0);
    FUZZ_CHECK(whole.Data.size() <= size);
    FUZZ_CHECK(same(whole, feed(data, size, 1)));
    FUZZ_CHECK(same(whole, feed(data, size, 2)));

    std::vector<uint8_t> wire;
    TelnetClient::EscapeData(data, size, wire);
    TelnetClient fresh;
    std::vector<uint8_t> back, reply;
    fresh.Feed(wire.data(), wire.size(), back, reply);
    FUZZ_CHECK(back == std::vector<uint8_t>(data, data + size));
    FUZZ_CHECK(reply.empty());
    return 0;
}
