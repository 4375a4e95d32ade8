// The sha512crypt password hash ("$6$[rounds=N$]salt$hash") in plain Qt, for systems
// without a crypt(3) that knows it.
#pragma once

#include <QByteArray>

namespace orvex {

// The hash of the password under the setting ("$6$salt" or a whole "$6$salt$hash", with
// an optional "rounds=N$" from 1000 to 999999999); empty when the setting is not one.
QByteArray Sha512Crypt(const QByteArray& password, const QByteArray& setting);

// A setting with a salt of 16 characters taken from the given random bytes (12 or more).
QByteArray Sha512CryptSetting(const QByteArray& randomBytes);

}  // namespace orvex
