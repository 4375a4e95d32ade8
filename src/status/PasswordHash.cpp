/*
 * Makes and checks crypt(3) password hashes through the SystemCrypt wrappers. HashPassword asks
 * for a fresh setting and hashes with it. IsAcceptedHash and WeakHashReason vet a configured hash.
 * PasswordMatches rehashes a candidate, using the stored hash as its setting, and compares the
 * result in constant time.
 */
#include "status/PasswordHash.h"

#include "base/SystemCrypt.h"

#include <cerrno>

namespace orvex {

namespace {

bool acceptedMethod(const QByteArray& hash)
{
    // Only these four prefixes pass, so any other crypt method is refused before libcrypt ever
    // sees it.
    return hash.startsWith("$y$") || hash.startsWith("$2b$") || hash.startsWith("$2y$") || hash.startsWith("$6$");
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool sameBytes(const char* a, const QByteArray& b)
{
    const size_t n = qstrlen(a);
    // Only a length difference ends the comparison early, and the length of a hash is fixed by its
    // method, not by the password.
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
    // crypt(3) reads the password as a C string, so a NUL byte would silently cut it short.
    if (password.contains('\0')) {
        *error = QStringLiteral("heslo obsahuje bajt 0");
        return QByteArray();
    }
    const QByteArray setting = NewCryptSetting(error);
    if (setting.isEmpty())
        return QByteArray();
    const QByteArray hash = CryptHash(password, setting);
    if (hash.isEmpty()) {
        *error = QStringLiteral("libcrypt heslo nepřijala: ") + qt_error_string(errno);
        return QByteArray();
    }
    return hash;
}

bool IsAcceptedHash(const QByteArray& hash)
{
    if (!acceptedMethod(hash) || hash.contains('\0') || !CryptSettingUsable(hash))
        return false;
    // A setting alone ("$y$j9T$salt") passes the salt check but can match no password.
    return CryptHash(QByteArrayLiteral("x"), hash).size() == hash.size();
}

QString WeakHashReason(const QByteArray& hash)
{
    constexpr int MinBcryptCost = 10;
    constexpr int MinSha512Rounds = 5000;  // also what "$6$" without "rounds=" means
    if (hash.startsWith("$2b$") || hash.startsWith("$2y$")) {
        // The bcrypt cost is the two digits after the prefix, so "$2b$08$..." gives 8.
        const int cost = hash.mid(4, 2).toInt();
        if (cost < MinBcryptCost)
            return QStringLiteral("bcrypt s cenou %1 (nejméně %2)").arg(cost).arg(MinBcryptCost);
    } else if (hash.startsWith("$6$rounds=")) {
        // The rounds figure runs from offset 10 to the next '$', so "$6$rounds=1000$salt$..."
        // gives "1000".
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
    const QByteArray computed = CryptHash(password, hash);
    // An empty result means libcrypt failed, and a failed hash never matches.
    return !computed.isEmpty() && sameBytes(computed.constData(), hash);
}

}  // namespace orvex
