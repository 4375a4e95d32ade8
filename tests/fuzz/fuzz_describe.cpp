// DescribePacket on any bytes, in the request and the answer form, with any command byte
// and with and without detail. The bytes lie in an exactly sized heap block, so a read
// past len is caught. With detail the text is the plain one followed by the packet's last
// bytes in decimal, each after one blank.
#include "FuzzCheck.h"
#include "link/Data.h"

#include <QStringList>

#include <cstring>
#include <memory>

using namespace orvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0 chooses the form, byte 1 is the command an answer answers; the rest is the packet.
    const bool request = data[0] & 1;
    const uint8_t command = data[1];
    const int len = static_cast<int>(size - 2);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size - 2]);
    std::memcpy(bytes.get(), data + 2, size - 2);
    const uint8_t* p = bytes.get();  // a zero-sized block when len is 0

    const QString plain = TData::DescribePacket(request, p, len, command, false);
    const QString detailed = TData::DescribePacket(request, p, len, command, true);
    FUZZ_CHECK(detailed.startsWith(plain));
    if (request && len > 0)
        FUZZ_CHECK(!plain.isEmpty());  // a request always has a name

    // The detail part: " %d" for each byte from some header length up to the end.
    const QString tail = detailed.mid(plain.size());
    const QStringList numbers = tail.isEmpty() ? QStringList() : tail.mid(1).split(QLatin1Char(' '));
    FUZZ_CHECK(tail.isEmpty() || tail.startsWith(QLatin1Char(' ')));
    FUZZ_CHECK(numbers.size() <= len);
    FUZZ_CHECK(len <= 3 || numbers.size() >= len - 3);
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        bool ok = false;
        const int v = numbers.at(i).toInt(&ok);
        FUZZ_CHECK(ok && v == bytes[static_cast<size_t>(len - numbers.size() + i)]);
    }
    return 0;
}
