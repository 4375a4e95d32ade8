// The TRAP text split on any text, held in an exactly sized heap block: address and subject
// of at most 39 bytes and a message of at most 100, each the text's bytes at its place
// (address before the first line feed, subject between the first and the second, message
// after the second), ended early only by a NUL; no line feed within reach, no fields.
#include "FuzzCheck.h"
#include "engine/TrapText.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace orvex;

namespace {

// True when field is text[from..from+room) up to its first NUL.
bool fieldAt(const QByteArray& field, const uint8_t* text, size_t from, size_t room)
{
    const auto* begin = reinterpret_cast<const char*>(text + from);
    const size_t n = static_cast<size_t>(std::find(begin, begin + room, '\0') - begin);
    return static_cast<size_t>(field.size()) == n && std::memcmp(field.constData(), begin, n) == 0;
}

const uint8_t* lineFeed(const uint8_t* from, const uint8_t* end)
{
    const auto* p = static_cast<const uint8_t*>(std::memchr(from, 0x0A, static_cast<size_t>(end - from)));
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> text(new uint8_t[size]);
    std::memcpy(text.get(), data, size);
    const TrapFields f = SplitTrapText(text.get(), static_cast<int>(size));

    FUZZ_CHECK(f.Address.size() <= 39);
    FUZZ_CHECK(f.Subject.size() <= 39);
    FUZZ_CHECK(f.Message.size() <= 100);
    for (const QByteArray* s : {&f.Address, &f.Subject, &f.Message})
        FUZZ_CHECK(!s->contains('\0'));

    const uint8_t* t = text.get();
    const uint8_t* end = t + size;
    const uint8_t* first = lineFeed(t, std::min(end, t + 40));
    if (!first) {
        FUZZ_CHECK(f.Address.isEmpty() && f.Subject.isEmpty() && f.Message.isEmpty());
        return 0;
    }
    FUZZ_CHECK(fieldAt(f.Address, t, 0, static_cast<size_t>(first - t)));
    const uint8_t* second = lineFeed(first + 1, std::min(end, first + 41));
    if (!second) {
        FUZZ_CHECK(f.Subject.isEmpty() && f.Message.isEmpty());
        return 0;
    }
    FUZZ_CHECK(fieldAt(f.Subject, t, static_cast<size_t>(first + 1 - t), static_cast<size_t>(second - first - 1)));
    FUZZ_CHECK(fieldAt(f.Message, t, static_cast<size_t>(second + 1 - t),
                       std::min<size_t>(static_cast<size_t>(end - second - 1), 100)));
    return 0;
}
