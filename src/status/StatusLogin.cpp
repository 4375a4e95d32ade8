#include "status/StatusLogin.h"

#include "status/PasswordHash.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cmath>

namespace orvex {

namespace {
constexpr double OneSecond = 1.157407e-05;

QByteArray digest(const QByteArray& header) { return QCryptographicHash::hash(header, QCryptographicHash::Sha256); }
}  // namespace

TStatusLogin::TStatusLogin(const QString& users, QStringList* malformed, QStringList* weak)
{
    int position = 0;
    for (const QString& raw : users.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        ++position;
        Given = true;
        const int colon = static_cast<int>(entry.indexOf(QLatin1Char(':')));
        const QByteArray name = colon > 0 ? entry.left(colon).trimmed().toUtf8() : QByteArray();
        const QByteArray hash = colon > 0 ? entry.mid(colon + 1).trimmed().toUtf8() : QByteArray();
        if (!name.isEmpty() && IsAcceptedHash(hash)) {
            Users.append({name, hash});
            if (const QString why = WeakHashReason(hash); weak && !why.isEmpty())
                *weak << QString::fromUtf8(name) + QStringLiteral(": ") + why;
        } else if (malformed) {
            // An entry without a name may be a password typed in by mistake: only its place.
            *malformed << (name.isEmpty() ? QStringLiteral("položka %1").arg(position) : QString::fromUtf8(name));
        }
    }
}

bool TStatusLogin::verify(const QByteArray& name, const QByteArray& password) const
{
    for (const User& u : Users)
        if (u.Name == name)
            return PasswordMatches(password, u.Hash);
    // An unknown name costs a check as well, so that the time taken does not tell names apart.
    if (!Users.isEmpty())
        PasswordMatches(password, Users.first().Hash);
    return false;
}

void TStatusLogin::forgetOld(QHash<QByteArray, double>& seen, double now, double lifetime)
{
    for (auto i = seen.begin(); i != seen.end();)
        i = now - i.value() >= lifetime ? seen.erase(i) : std::next(i);
    // Still full of fresh entries (a flood of distinct headers): start afresh; a login that
    // is forgotten only costs one more check.
    if (seen.size() >= TStatusLogin::MaxRemembered)
        seen.clear();
}

double TStatusLogin::pauseAfter(int failures)
{
    return std::min(MaxPeerPauseDays, PeerPauseDays * std::ldexp(1.0, std::clamp(failures, 1, 16) - 1));
}

int TStatusLogin::RetryAfterSeconds(const QString& peer, double now) const
{
    const auto p = PeerFailures.constFind(peer);
    if (p == PeerFailures.constEnd())
        return 1;
    const double left = (p->LastAt + pauseAfter(p->Count) - now) / OneSecond;
    return std::max(1, static_cast<int>(std::ceil(left - 1e-6)));
}

bool TStatusLogin::mustWait(const QString& peer, double now)
{
    const auto p = PeerFailures.find(peer);
    if (p == PeerFailures.end())
        return false;
    if (now - p->LastAt >= FailureMemoryDays) {
        PeerFailures.erase(p);
        return false;
    }
    if (now - p->LastAt < pauseAfter(p->Count))
        return true;
    // The shared budget of the addresses that keep failing: it never holds up the others.
    if (WindowStart < 0 || now - WindowStart >= OneSecond) {
        WindowStart = now;
        ChecksInWindow = 0;
    }
    if (ChecksInWindow >= MaxChecksPerSecond)
        return true;
    ++ChecksInWindow;
    return false;
}

void TStatusLogin::noteFailure(const QString& peer, double now)
{
    if (!PeerFailures.contains(peer) && PeerFailures.size() >= MaxRemembered) {
        for (auto i = PeerFailures.begin(); i != PeerFailures.end();)
            i = now - i->LastAt >= MaxPeerPauseDays ? PeerFailures.erase(i) : std::next(i);
        // Still full of addresses failing this minute: the new one is not remembered, but the
        // wrong header is, so repeating it costs no check.
        if (PeerFailures.size() >= MaxRemembered)
            return;
    }
    Failures& f = PeerFailures[peer];
    ++f.Count;
    f.LastAt = now;
}

TStatusLogin::Verdict TStatusLogin::Check(const QByteArray& authorization, const QString& peer, double now)
{
    const QByteArray value = authorization.trimmed();
    if (value.size() < 6 || qstrnicmp(value.constData(), "Basic ", 6) != 0)
        return Verdict::Missing;
    const QByteArray key = digest(value);
    if (const auto g = GrantedAt.constFind(key); g != GrantedAt.constEnd() && now - g.value() < GrantDays)
        return Verdict::Granted;
    if (const auto w = WrongAt.constFind(key); w != WrongAt.constEnd() && now - w.value() < WrongDays)
        return Verdict::Wrong;

    const auto decoded = QByteArray::fromBase64Encoding(value.mid(6).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    const int colon = decoded ? static_cast<int>(decoded.decoded.indexOf(':')) : -1;
    bool ok = false;
    if (colon > 0) {
        if (mustWait(peer, now))
            return Verdict::Throttled;
        ++Checks;
        ok = verify(decoded.decoded.left(colon), decoded.decoded.mid(colon + 1));
    }
    QHash<QByteArray, double>& remember = ok ? GrantedAt : WrongAt;
    if (remember.size() >= MaxRemembered)
        forgetOld(remember, now, ok ? GrantDays : WrongDays);
    remember.insert(key, now);
    if (ok) {
        PeerFailures.remove(peer);  // it knows the password: no waiting from here
        return Verdict::Granted;
    }
    noteFailure(peer, now);
    return Verdict::Wrong;
}

}  // namespace orvex
