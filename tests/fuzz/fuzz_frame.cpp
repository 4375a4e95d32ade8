// Frame reader and writer of the serial link.
// - The same bytes fed whole, one byte at a time, and in chunks whose sizes come from the
//   input find the same frames at the same places, and every frame found has a correct CRC.
// - A frame written by EncodeFrame, with the input as its payload, reads back to that payload,
//   from a fresh reader and after the input's bytes as noise in front of it.
#include "FuzzCheck.h"
#include "link/FrameCodec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace orvex;

namespace {

struct Found {
    int Len;
    size_t End;  // offset in the stream just after the frame's last byte
    std::vector<uint8_t> Payload;
    bool operator==(const Found&) const = default;
};

// Feeds stream[0..n) in chunks of the given sizes (cycled; empty means whole) and collects
// every frame with a non-zero LEN (a LEN of 0 reads as 0 on the wire and cannot be told apart).
std::vector<Found> readAll(const uint8_t* stream, size_t n, const std::vector<size_t>& sizes)
{
    auto reader = std::make_unique<FrameReader>();
    std::vector<Found> frames;
    size_t pos = 0;
    size_t k = 0;
    while (pos < n) {
        const size_t chunk = sizes.empty() ? n - pos : std::min(sizes[k++ % sizes.size()], n - pos);
        // An exactly sized copy of a chunk, so a read past the chunk is caught; single bytes
        // are read in place (the stream itself is an exactly sized block).
        std::unique_ptr<uint8_t[]> copy;
        const uint8_t* piece = stream + pos;
        if (chunk > 1) {
            copy.reset(new uint8_t[chunk]);
            std::memcpy(copy.get(), piece, chunk);
            piece = copy.get();
        }
        size_t at = 0;
        while (at < chunk) {
            size_t used = 0;
            const int len = reader->Feed(piece + at, chunk - at, &used);
            FUZZ_CHECK(used > 0 && used <= chunk - at);
            FUZZ_CHECK(len >= 0 && len <= MaxFrameLen);
            at += used;
            if (len > 0) {
                const uint8_t* c = reader->InCom + len;
                const uint32_t crc = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
                FUZZ_CHECK(crc == Crc32(reader->InCom, static_cast<size_t>(len)));
                frames.push_back({len, pos + at, std::vector<uint8_t>(reader->InCom, reader->InCom + len)});
            } else if (at == chunk) {
                break;  // no frame in the rest of the chunk
            }
        }
        pos += chunk;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Chunk sizes from the input's last bytes, read backwards: 1 to 64 bytes each.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < std::min<size_t>(size, 8); ++i)
        sizes.push_back(data[size - 1 - i] % 64 + 1);

    const std::vector<Found> whole = readAll(data, size, {});
    FUZZ_CHECK(readAll(data, size, {1}) == whole);
    FUZZ_CHECK(readAll(data, size, sizes) == whole);

    if (size == 0)
        return 0;
    // The writer: payload = the input, cut to the largest frame the reader accepts.
    const size_t payload = std::min<size_t>(size, MaxFrameLen);
    const size_t room = MaxEncodedFrameSize(payload - 1);
    std::unique_ptr<uint8_t[]> frame(new uint8_t[room]);
    const size_t written = EncodeFrame(data[0], data + 1, static_cast<int>(payload - 1), frame.get());
    FUZZ_CHECK(written <= room);
    const std::vector<Found> back = readAll(frame.get(), written, sizes);
    FUZZ_CHECK(back.size() == 1);
    FUZZ_CHECK(back[0].End == written);
    FUZZ_CHECK(back[0].Payload == std::vector<uint8_t>(data, data + payload));

    // After noise that does not end in the escape byte, the frame's marker resynchronises
    // the reader whatever state the noise left it in.
    size_t noise = size;
    while (noise > 0 && data[noise - 1] == FrameMarker1)
        --noise;
    std::vector<uint8_t> stream(data, data + noise);
    stream.insert(stream.end(), frame.get(), frame.get() + written);
    const std::vector<Found> late = readAll(stream.data(), stream.size(), sizes);
    FUZZ_CHECK(!late.empty());
    FUZZ_CHECK(late.back().End == stream.size());
    FUZZ_CHECK(late.back().Payload == back[0].Payload);
    return 0;
}
