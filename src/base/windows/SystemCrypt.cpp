/*
 * Serves crypt-style hashing from the built-in sha512crypt: new settings get a salt from 12
 * system-random bytes, and a hash counts as usable when hashing a test password under it succeeds.
 */
#include "base/SystemCrypt.h"

#include "base/Sha512Crypt.h"

#include <QRandomGenerator>

namespace orvex {

QByteArray CryptHash(const QByteArray& password, const QByteArray& setting) { return Sha512Crypt(password, setting); }

QByteArray NewCryptSetting(QString*)
{
    QByteArray random(12, '\0');
    for (char& c : random)
        c = static_cast<char>(QRandomGenerator::system()->bounded(256));
    return Sha512CryptSetting(random);
}

bool CryptSettingUsable(const QByteArray& hash) { return !Sha512Crypt(QByteArrayLiteral("x"), hash).isEmpty(); }

}  // namespace orvex
