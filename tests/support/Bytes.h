// Byte strings in tests: written as lists of values or as hex text, handed on as unsigned bytes.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <initializer_list>

namespace orvex::test {

inline QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray b;
    for (int v : list)
        b.append(char(v));
    return b;
}

// "00 16 00" -> the bytes 00 16 00.
inline QByteArray Hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

inline const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

}  // namespace orvex::test
