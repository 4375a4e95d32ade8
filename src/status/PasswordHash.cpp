#include "status/PasswordHash.h"

#include <crypt.h>
#include <memory>

namespace orvex {

namespace {

// crypt_rn's work area: 32 KiB, too much for the stack; zeroed as libcrypt asks.
struct WorkArea {
    std::unique_ptr<crypt_data> Data = std::make_unique<crypt_data>();
    char* Hash(const QByteArray& password, const char* setting)
    {
        return crypt_rn(password.constData(), setting, Data.get(), static_cast<int>(sizeof(crypt_data)));
    }
};

bool acceptedMethod(const QByteArray& hash)
{
    return hash.startsWith("$y$") || hash.startsWith("$2b$") || hash.startsWith("$2y$") || hash.startsWith("$6$");
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool sameBytes(const char* a, const QByteArray& b)
{
    const size_t n = qstrlen(a);
    if (n != static_cast<size_t>(b.size()))
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[static_cast<qsizetype>(i)]);
    return diff == 0;
}

}  // namespace

QByteArray HashPassword(const QByteArray& password, QString* error)
{
    if (password.contains('\0')) {
        *error = QStringLiteral("heslo obsahuje bajt 0");
        return QByteArray();
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libcrypt takes them from the system.
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) {
        *error = QStringLiteral("libcrypt nevytvořila sůl: ") + qt_error_string(errno);
        return QByteArray();
    }
    WorkArea area;
    const char* hash = area.Hash(password, setting);
    if (!hash) {
        *error = QStringLiteral("libcrypt heslo nepřijala: ") + qt_error_string(errno);
        return QByteArray();
    }
    return QByteArray(hash);
}

bool IsAcceptedHash(const QByteArray& hash)
{
    if (!acceptedMethod(hash) || hash.contains('\0') || crypt_checksalt(hash.constData()) != CRYPT_SALT_OK)
        return false;
    // A setting alone ("$y$j9T$salt") passes the salt check but can match no password.
    WorkArea area;
    const char* again = area.Hash(QByteArrayLiteral("x"), hash.constData());
    return again && qstrlen(again) == static_cast<size_t>(hash.size());
}

QString WeakHashReason(const QByteArray& hash)
{
    constexpr int MinBcryptCost = 10;
    constexpr int MinSha512Rounds = 5000;  // also what "$6$" without "rounds=" means
    if (hash.startsWith("$2b$") || hash.startsWith("$2y$")) {
        const int cost = hash.mid(4, 2).toInt();
        if (cost < MinBcryptCost)
            return QStringLiteral("bcrypt s cenou %1 (nejméně %2)").arg(cost).arg(MinBcryptCost);
    } else if (hash.startsWith("$6$rounds=")) {
        const QByteArray text = hash.mid(10, hash.indexOf('$', 10) - 10);
        const long long rounds = text.toLongLong();
        if (rounds < MinSha512Rounds)
            return QStringLiteral("sha512crypt s %1 opakováními (nejméně %2)").arg(QString::fromLatin1(text)).arg(MinSha512Rounds);
    }
    return QString();
}

bool PasswordMatches(const QByteArray& password, const QByteArray& hash)
{
    if (password.contains('\0') || !acceptedMethod(hash))
        return false;
    WorkArea area;
    const char* computed = area.Hash(password, hash.constData());
    return computed && sameBytes(computed, hash);
}

}  // namespace orvex
