// Password hashes in crypt(3) form by what the system offers: libcrypt where there is one
// (yescrypt, bcrypt, sha512crypt), sha512crypt of our own on Windows.
#pragma once

#include <QByteArray>
#include <QString>

namespace orvex {

// The hash of the password under the setting (or under a whole hash, whose setting part
// counts); empty when the system cannot use that setting.
QByteArray CryptHash(const QByteArray& password, const QByteArray& setting);

// A fresh setting, with a random salt, of the strongest method the system makes; empty,
// with the reason, when none can be made.
QByteArray NewCryptSetting(QString* error);

// Whether the hash's setting is well formed for a method this system can check.
bool CryptSettingUsable(const QByteArray& hash);

}  // namespace orvex
