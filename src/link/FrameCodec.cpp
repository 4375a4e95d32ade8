/*
 * Builds and parses link frames. EncodeFrame writes the markers, the stuffed little-endian LEN,
 * the stuffed payload and the stuffed CRC into the caller's buffer in one pass. FrameReader::Feed
 * moves received bytes through a state machine, one byte at a time. It hands plain runs of body
 * bytes to bodyRun, which keeps the count and CRC in locals, and uses the per-byte switch for the
 * header and for 0xEE. Both sides step zlib's reflected table through Update_CRC32, starting at
 * 0xFFFFFFFF and inverting at the end. Feed returns at each completed frame and leaves its payload
 * in InCom.
 */
#include "link/FrameCodec.h"

#include <zlib.h>

namespace orvex {

namespace {
// zlib's table is a constant; fetched once so that the per-byte step has no guard check.
const z_crc_t* const CrcTable = get_crc_table();

inline const z_crc_t* crcTable() { return CrcTable; }

// Writes b, and a second copy when b is 0xEE, then returns the position after the last byte
// written, so a stuffed byte takes one or two output bytes.
inline uint8_t* putStuffed(uint8_t* o, uint8_t b)
{
    *o++ = b;
    if (b == FrameMarker1)
        *o++ = b;
    return o;
}
}  // namespace

uint32_t Update_CRC32(uint32_t crc, uint8_t b)
{
    // The low byte of crc XOR b indexes the table and the rest shifts down, which is the reflected
    // form, so neither input nor output bits are reversed.
    return (crc >> 8) ^ static_cast<uint32_t>(crcTable()[(crc ^ b) & 0xFF]);
}

uint32_t Crc32(const uint8_t* data, size_t n)
{
    // Seed 0 is zlib's start value; crc32_z does the pre- and post-inversion itself, while callers
    // of Update_CRC32 must do both by hand.
    return static_cast<uint32_t>(crc32_z(0L, data, n));
}

size_t EncodeFrame(uint8_t first, const uint8_t* data, int count, uint8_t* out)
{
    uint8_t* o = out;
    *o++ = FrameMarker1;
    *o++ = FrameMarker2;
    // LEN counts `first` too: count 3 gives LEN 4, and a count of 65535 wraps to LEN 0.
    const uint16_t len = static_cast<uint16_t>(count + 1);
    o = putStuffed(o, static_cast<uint8_t>(len & 0xFF));
    o = putStuffed(o, static_cast<uint8_t>(len >> 8));
    // The CRC covers only the unstuffed payload bytes (first, then data), never the markers or
    // LEN.
    uint32_t crc = Update_CRC32(0xFFFFFFFFu, first);
    o = putStuffed(o, first);
    for (int i = 0; i < count; ++i) {
        crc = Update_CRC32(crc, data[i]);
        o = putStuffed(o, data[i]);
    }
    crc ^= 0xFFFFFFFFu;
    // The inverted CRC goes out low byte first, and each of its bytes is stuffed like the payload.
    for (int i = 0; i < 4; ++i)
        o = putStuffed(o, static_cast<uint8_t>(crc >> (8 * i)));
    return static_cast<size_t>(o - out);
}

bool FrameReader::AllocInCom()
{
    // LEN 2049 is accepted and fills InCom's 2049 + 4 bytes exactly; 2050 is refused before any
    // byte is stored.
    if (RxLength > MaxFrameLen)
        return false;
    RxCrc = 0xFFFFFFFFu;
    RxCount = 0;
    return true;
}

bool FrameReader::TestCRC()
{
    // Inverts RxCrc in place, so this must run once per frame. The received CRC sits in InCom
    // straight after the payload because the body states store those four bytes too.
    RxCrc ^= 0xFFFFFFFFu;
    const uint8_t* c = InCom + RxLength;
    const uint32_t got = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
    return got == RxCrc;
}

size_t FrameReader::bodyRun(const uint8_t* p, size_t i, size_t n, bool* complete)
{
    // Store in state 4 for a run of bytes other than 0xEE, with the count and CRC in
    // locals: stores into InCom may alias the members, locals they cannot.
    const z_crc_t* table = crcTable();
    // end is LEN plus the four CRC bytes, so a LEN 3 frame is whole at the 7th stored byte.
    const uint32_t len = RxLength;
    const uint32_t end = len + 4;
    uint32_t count = RxCount;
    uint32_t crc = RxCrc;
    *complete = false;
    while (i < n) {
        const uint8_t b = p[i];
        if (b == FrameMarker1)
            break;
        ++i;
        InCom[count++] = b;
        // Only the first LEN bytes feed the CRC; for LEN 3, stored bytes 4 to 7 are the received
        // CRC.
        if (count <= len) {
            crc = (crc >> 8) ^ static_cast<uint32_t>(table[(crc ^ b) & 0xFF]);
        } else if (count == end) {
            *complete = true;
            break;
        }
    }
    // Written back on every exit so that the per-byte path in Feed continues from the same count
    // and CRC.
    RxCount = static_cast<uint16_t>(count);
    RxCrc = crc;
    return i;
}

int FrameReader::Feed(const uint8_t* p, size_t n, size_t* consumed)
{
    size_t i = 0;
    while (i < n) {
        bool complete = false;
        if (RxState == Body) {
            // Plain payload and CRC bytes; a 0xEE stops the run and goes through the table.
            i = bodyRun(p, i, n, &complete);
            if (complete) {
                if (TestCRC()) {
                    RxState = Hunting;
                    *consumed = i;
                    return RxLength;
                }
                ++Dropped.Crc;
                RxState = Hunting;  // CRC mismatch (201), hunting again with the next byte
                continue;
            }
            // The chunk ended mid-body: the state stays Body and the next Feed call resumes the
            // run.
            if (i == n)
                break;
        }
        const uint8_t b = p[i++];
        switch (RxState) {
        case Hunting:
            if (b == FrameMarker1)
                RxState = MarkerSeen;
            break;
        case MarkerSeen:
            if (b == FrameMarker2)
                RxState = LenLow;
            else if (b != FrameMarker1)
                RxState = Hunting;
            break;
        case LenLow:
            RxLength = b;
            RxState = (b == FrameMarker1) ? LenLowEscaped : LenHigh;
            break;
        case LenLowEscaped:
            // A doubled 0xEE makes 0xEE the low LEN byte; 0xEE followed by '#' is a new frame
            // start, whose LEN comes next.
            if (b == FrameMarker1) {
                RxState = LenHigh;
            } else {
                ++Dropped.Framing;  // a new marker, or a broken escape
                RxState = b == FrameMarker2 ? LenLow : Broken;
            }
            break;
        case LenHigh:
            // The high byte joins the low one: 0x10 then 0x02 give LEN 0x0210, which is 528.
            RxLength = static_cast<uint16_t>(RxLength | (b << 8));
            if (b == FrameMarker1)
                RxState = LenHighEscaped;
            else
                RxState = AllocInCom() ? Body : TooLong;
            break;
        case LenHighEscaped:
            if (b == FrameMarker1) {
                RxState = AllocInCom() ? Body : TooLong;
            } else {
                ++Dropped.Framing;
                RxState = b == FrameMarker2 ? LenLow : Broken;
            }
            break;
        case Body:
            // Only 0xEE gets here. It is stored, but never completes a frame by itself:
            // its doubled copy decides.
            InCom[RxCount++] = b;
            // A 0xEE within the first LEN bytes enters the CRC once; its stuffing copy is consumed
            // in BodyEscaped without touching the CRC.
            if (RxCount <= RxLength)
                RxCrc = Update_CRC32(RxCrc, b);
            RxState = BodyEscaped;
            break;
        case BodyEscaped:
            if (b == FrameMarker1) {
                RxState = Body;
                // A frame whose last CRC byte is 0xEE completes here, on the stuffing copy, and
                // not in bodyRun.
                if (RxCount == RxLength + 4) {
                    if (TestCRC()) {
                        complete = true;
                    } else {
                        ++Dropped.Crc;
                        RxState = Broken;
                    }
                }
            } else {
                ++Dropped.Framing;
                RxState = b == FrameMarker2 ? LenLow : Broken;  // a new marker resynchronises
            }
            break;
        default:
            break;
        }
        if (complete) {
            RxState = Hunting;
            *consumed = i;
            return RxLength;
        }
        // TooLong and Broken are counted and turned back into Hunting before the next byte, so
        // Feed never leaves the reader in either state.
        if (RxState >= TooLong) {
            if (RxState == TooLong)
                ++Dropped.Length;
            RxState = Hunting;
        }
    }
    *consumed = n;
    return 0;
}

}  // namespace orvex
