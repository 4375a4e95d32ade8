// Password hashes in crypt(3) form, made and checked by libcrypt: yescrypt ("$y$"), bcrypt
// ("$2b$", and "$2y$" as htpasswd -B writes it: the same method) and sha512crypt ("$6$"). A check costs what the method makes it cost: yescrypt
// is meant to be slow (some 20 ms here), so callers keep their checks few.
#pragma once

#include <QByteArray>
#include <QString>

namespace orvex {

// A yescrypt hash of the password with a fresh random salt; empty, with the reason, when
// libcrypt cannot make one (no random bytes, a password it does not take).
QByteArray HashPassword(const QByteArray& password, QString* error);

// Whether the text is a hash of an accepted method that libcrypt can check.
bool IsAcceptedHash(const QByteArray& hash);

// Why a hash of an accepted method is too cheap to stand a guessing attack on a stolen
// configuration (bcrypt cost below 10, sha512crypt below 5000 rounds); empty when it is not.
// Such a hash still works: the operator is warned, not locked out.
QString WeakHashReason(const QByteArray& hash);

// True when the password hashes to exactly this hash. A password with a NUL byte never
// matches: crypt(3) would see only what comes before it.
bool PasswordMatches(const QByteArray& password, const QByteArray& hash);

}  // namespace orvex
