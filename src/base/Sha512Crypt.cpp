/*
 * Computes the sha512crypt hash in plain Qt: the setting is parsed for an optional round count and
 * a salt, the password and salt are mixed into digests as that scheme prescribes, the digest is
 * rehashed once per round, and the final 64 bytes are encoded as 86 characters after the setting.
 * Sha512CryptSetting builds a setting from caller-supplied random bytes. No state is shared
 * between calls.
 */
#include "base/Sha512Crypt.h"

#include <QCryptographicHash>

#include <cstring>

namespace orvex {

namespace {

// Each 6-bit value indexes these 64 characters; every salt character must also be one of them.
constexpr char Alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int DefaultRounds = 5000;
constexpr long long MinRounds = 1000;
constexpr long long MaxRounds = 999999999;
// A longer salt is cut to 16 characters rather than rejected.
constexpr int MaxSalt = 16;

QByteArray sha512(const QByteArray& a) { return QCryptographicHash::hash(a, QCryptographicHash::Sha512); }

// `length` bytes of the digest repeated.
QByteArray repeatedTo(const QByteArray& digest, qsizetype length)
{
    // Whole copies go in while they fit, then a prefix: a 64-byte digest stretched to 150 gives
    // two copies and 22 bytes; a length of 0 gives an empty array.
    QByteArray out;
    out.reserve(length);
    while (out.size() + digest.size() <= length)
        out += digest;
    out += digest.left(length - out.size());
    return out;
}

void appendBase64(QByteArray& out, unsigned b2, unsigned b1, unsigned b0, int count)
{
    // The 24 bits go out low six first; with count 2 on a lone byte, 12 bits go out, so the top
    // four are zero.
    unsigned w = b2 << 16 | b1 << 8 | b0;
    for (int i = 0; i < count; ++i, w >>= 6)
        out += Alphabet[w & 0x3f];
}

}  // namespace

QByteArray Sha512Crypt(const QByteArray& password, const QByteArray& setting)
{
    if (!setting.startsWith("$6$"))
        return QByteArray();
    QByteArray rest = setting.mid(3);
    int rounds = DefaultRounds;
    bool customRounds = false;
    if (rest.startsWith("rounds=")) {
        const qsizetype dollar = rest.indexOf('$');
        // With no '$' after the digits, dollar is -1 and the check below fails.
        const QByteArray digits = rest.mid(7, dollar - 7);
        // Rejects empty, more than nine digits, and leading zeros such as "rounds=05000".
        bool ok = dollar > 7 && digits.size() <= 9 && (digits.size() == 1 || !digits.startsWith('0'));
        for (char c : digits)
            ok = ok && c >= '0' && c <= '9';
        const long long n = ok ? digits.toLongLong() : 0;
        // Out-of-range counts are rejected, not clamped: "rounds=999$" gives an empty result.
        if (!ok || n < MinRounds || n > MaxRounds)
            return QByteArray();
        rounds = static_cast<int>(n);
        customRounds = true;
        rest = rest.mid(dollar + 1);
    }
    const qsizetype end = rest.indexOf('$');
    // The salt ends at the next '$', so a whole hash is accepted and its hash part ignored.
    const QByteArray salt = rest.left(end < 0 ? rest.size() : end).left(MaxSalt);
    if (salt.isEmpty())
        return QByteArray();
    // strchr also finds the alphabet's terminating NUL, hence the separate test.
    for (char c : salt)
        if (!std::strchr(Alphabet, c) || c == '\0')
            return QByteArray();

    const qsizetype plen = password.size();
    const QByteArray b = sha512(password + salt + password);
    QCryptographicHash ctx(QCryptographicHash::Sha512);
    ctx.addData(password);
    ctx.addData(salt);
    ctx.addData(repeatedTo(b, plen));
    // One step per bit of the length, lowest first: a 5-character password (binary 101) adds b,
    // password, b.
    for (qsizetype n = plen; n > 0; n >>= 1)
        ctx.addData(n & 1 ? b : password);
    QByteArray c = ctx.result();

    QByteArray dp;
    // An empty password leaves dp empty and p empty.
    for (qsizetype i = 0; i < plen; ++i)
        dp += password;
    const QByteArray p = repeatedTo(sha512(dp), plen);
    QByteArray ds;
    // The salt is repeated 16 plus the first byte of c times, so between 16 and 271 times.
    for (int i = 0; i < 16 + static_cast<unsigned char>(c[0]); ++i)
        ds += salt;
    const QByteArray s = repeatedTo(sha512(ds), salt.size());

    for (int i = 0; i < rounds; ++i) {
        QCryptographicHash round(QCryptographicHash::Sha512);
        // Round 0 hashes c then p; round 1 hashes p, s, p, then c, because the salt is skipped
        // when i is divisible by 3 and p when it is divisible by 7.
        round.addData(i & 1 ? p : c);
        if (i % 3)
            round.addData(s);
        if (i % 7)
            round.addData(p);
        round.addData(i & 1 ? c : p);
        c = round.result();
    }

    QByteArray out = "$6$";
    // The round count is written back only when the setting named it, even as 5000.
    if (customRounds)
        out += "rounds=" + QByteArray::number(rounds) + '$';
    out += salt + '$';
    const auto u = [&c](int i) { return static_cast<unsigned>(static_cast<unsigned char>(c[i])); };
    static constexpr int order[21][3] = {{0, 21, 42},  {22, 43, 1},  {44, 2, 23},  {3, 24, 45},  {25, 46, 4},
                                         {47, 5, 26},  {6, 27, 48},  {28, 49, 7},  {50, 8, 29},  {9, 30, 51},
                                         {31, 52, 10}, {53, 11, 32}, {12, 33, 54}, {34, 55, 13}, {56, 14, 35},
                                         {15, 36, 57}, {37, 58, 16}, {59, 17, 38}, {18, 39, 60}, {40, 61, 19},
                                         {62, 20, 41}};
    // 21 groups of three bytes give 84 characters; byte 63 adds the last two.
    for (const auto& o : order)
        appendBase64(out, u(o[0]), u(o[1]), u(o[2]), 4);
    appendBase64(out, 0, 0, u(63), 2);
    return out;
}

QByteArray Sha512CryptSetting(const QByteArray& randomBytes)
{
    QByteArray setting = "$6$";
    // Three bytes make four salt characters, so 12 bytes fill the 16; later bytes are ignored, and
    // fewer than 12 give an empty result.
    for (int i = 0; i + 2 < randomBytes.size() && setting.size() < 3 + MaxSalt; i += 3)
        appendBase64(setting, static_cast<unsigned char>(randomBytes[i]), static_cast<unsigned char>(randomBytes[i + 1]),
                     static_cast<unsigned char>(randomBytes[i + 2]), 4);
    return setting.size() == 3 + MaxSalt ? setting : QByteArray();
}

}  // namespace orvex
