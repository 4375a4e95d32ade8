// Every answer parser of TData (mode 1) on answers of any length, each in an exactly sized
// heap block so that a read past the answer is caught, and what each keeps:
// snapshots are the answer's first bytes cut to their room, records change only on status 0,
// the line table holds at most 56 numbers of at most 4 digits each, found again by FindLine,
// and the 'M' request built from it is 3 + 4 bytes a line.
#include "FuzzCheck.h"
#include "link/Data.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace orvex;

namespace {

// An exactly sized copy of the answer.
std::unique_ptr<uint8_t[]> copyOf(const uint8_t* data, size_t n)
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    std::memcpy(b.get(), data, n);
    return b;
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int len = static_cast<int>(size);
    auto d = std::make_unique<TData>();

    {
        auto a = copyOf(data, size);
        FUZZ_CHECK(d->LineStatus(1, a.get(), len) == 0);
        FUZZ_CHECK(d->LineStatusLen == std::min(len, LineStatusCapacity));
        FUZZ_CHECK(sameBytes(d->LineStatusData, data, static_cast<size_t>(d->LineStatusLen)));
    }
    {
        auto a = copyOf(data, size);
        FUZZ_CHECK(d->SwitchStatus(1, a.get(), len) == 0);
        FUZZ_CHECK(d->SwitchLen == std::min(len, SwitchCapacity));
        FUZZ_CHECK(sameBytes(d->SwitchData, data, static_cast<size_t>(d->SwitchLen)));
    }
    {
        auto a = copyOf(data, size);
        uint8_t before[sizeof d->CompatData];
        std::memcpy(before, d->CompatData, sizeof before);
        const int r = d->Compatibility(1, a.get(), len);
        if (len > 0 && data[0] == 0) {
            FUZZ_CHECK(r == 128);
            const size_t n = std::min<size_t>(size - 1, sizeof before);
            FUZZ_CHECK(sameBytes(d->CompatData, data + 1, n));
            FUZZ_CHECK(sameBytes(d->CompatData + n, before + n, sizeof before - n));
        } else {
            FUZZ_CHECK(len == 0 || r == data[0]);
            FUZZ_CHECK(sameBytes(d->CompatData, before, sizeof before));
        }
    }
    {
        auto a = copyOf(data, size);
        uint8_t before[sizeof d->InfoData];
        std::memcpy(before, d->InfoData, sizeof before);
        const int r = d->Info(1, a.get(), len);
        if (len > 0 && data[0] == 0) {
            FUZZ_CHECK(r == 128 || r == 130 || r == 131);
            const size_t n = std::min<size_t>(size - 1, sizeof before);
            FUZZ_CHECK(sameBytes(d->InfoData, data + 1, n));
        } else {
            FUZZ_CHECK(len == 0 || r == data[0]);
            FUZZ_CHECK(sameBytes(d->InfoData, before, sizeof before));
        }
    }
    {
        auto a = copyOf(data, size);
        const uint8_t countBefore = d->LineCount;
        FUZZ_CHECK(d->LineNumbers(1, a.get(), len) == 0);
        if (len >= 1 && data[0] == 0)
            FUZZ_CHECK(d->LineCount == (len > 3 ? std::min((len - 3) / 4, MaxLines) : 0));
        else
            FUZZ_CHECK(d->LineCount == countBefore);
        for (int i = 0; i < d->LineCount; ++i) {
            const TLineEntry& e = d->Lines[i];
            const size_t n = strnlen(e.Number, sizeof e.Number);
            FUZZ_CHECK(n <= 4 && e.Number[4] == 0);
            for (size_t k = 0; k < n; ++k)
                FUZZ_CHECK(std::strchr(DigitAlphabet, e.Number[k]) != nullptr && e.Number[k] != 0);
            const uint8_t found = d->FindLine(QByteArray(e.Number, static_cast<qsizetype>(n)));
            FUZZ_CHECK(found <= i);
            FUZZ_CHECK(std::strcmp(d->Lines[found].Number, e.Number) == 0);
        }
    }
    // The counters of the table, set, added and sent.
    if (d->LineCount > 0 && size > 0) {
        const int i = data[size - 1] % d->LineCount;
        const QByteArray number(d->Lines[i].Number);
        const uint8_t at = d->FindLine(number);
        d->SetLineCounters(number, 1, 2, 3, 4);
        d->AddLineCounters(number, 255, 255, 255, 255);
        FUZZ_CHECK(d->Lines[at].Other == 0 && d->Lines[at].Fax == 1 && d->Lines[at].Voice == 2 && d->Lines[at].Fourth == 3);
    }
    std::unique_ptr<uint8_t[]> m(new uint8_t[3 + 4 * size_t(d->LineCount)]);
    FUZZ_CHECK(d->MessagesRequest(m.get()) == 3 + 4 * d->LineCount);

    // Digit codes of any value, read up to n and never further.
    for (int n = 0; n <= std::min(len, 8); ++n) {
        auto a = copyOf(data, static_cast<size_t>(n));
        const QByteArray digits = TData::DecodeDigits(a.get(), n);
        FUZZ_CHECK(digits.size() <= n);
        for (qsizetype k = 0; k < digits.size(); ++k)
            FUZZ_CHECK(data[k] != 0 && data[k] < 20 && digits[k] == DigitAlphabet[data[k]]);
    }

    // Queries and builders leave the answer alone and write only their own bytes.
    {
        auto a = copyOf(data, size);
        FUZZ_CHECK(d->TrapQuery(1, a.get(), len) == 0);
        FUZZ_CHECK(d->UctQuery(1, a.get(), len) == 0);
        FUZZ_CHECK(sameBytes(a.get(), data, size));
        uint8_t request[3];
        FUZZ_CHECK(d->TrapQuery(0, request, 0) == 3 && request[2] < 4);
        std::unique_ptr<uint8_t[]> confirm(new uint8_t[254]);
        FUZZ_CHECK(TData::TrapConfirm(confirm.get(), request[2]) == 254);
    }
    return 0;
}
