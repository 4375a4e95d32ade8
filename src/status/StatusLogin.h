// HTTP Basic authentication of the status server against [Set] StatusUsers ("name:hash",
// comma-separated, the hash in crypt(3) form). Password checks are slow on purpose and run
// on the agent's one event loop, so:
//  - a login that worked is remembered (by a digest of its header, never the password) and
//    a page that polls pays for the check once;
//  - a wrong header seen before is refused without a check;
//  - new credentials are checked at most a few times a second in all, and a peer whose last
//    try failed waits a second before its next one is checked; meanwhile it is told to retry.
// Pure code: no sockets; the time (days) comes in as an argument.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace orvex {

class TStatusLogin {
public:
    enum class Verdict {
        Granted,
        Missing,   // no Basic credentials: the peer is asked for them
        Wrong,     // credentials that do not fit (unknown user, wrong password, malformed)
        Throttled  // not checked now: too many new credentials lately
    };

    static constexpr int MaxChecksPerSecond = 4;
    static constexpr double GrantDays = 10 * 60 * 1.157407e-05;  // a remembered login lasts 10 min
    static constexpr double WrongDays = 60 * 1.157407e-05;       // a remembered wrong header 1 min
    static constexpr double PeerPauseDays = 1.157407e-05;        // 1 s after a peer's failed check
    static constexpr int MaxRemembered = 256;

    TStatusLogin() = default;
    // Parses [Set] StatusUsers; entries that are not "name:hash" of an accepted method are
    // named in *malformed (by their name, never the hash) and left out.
    explicit TStatusLogin(const QString& users, QStringList* malformed = nullptr);

    // True when StatusUsers had any entry: then every request needs a login. A list of
    // nothing but malformed entries lets no one in.
    bool Required() const { return Given; }
    int UserCount() const { return static_cast<int>(Users.size()); }

    // Judges the value of a request's Authorization header (empty when there is none).
    Verdict Check(const QByteArray& authorization, const QString& peer, double now);

private:
    struct User {
        QByteArray Name;
        QByteArray Hash;
    };
    bool verify(const QByteArray& name, const QByteArray& password) const;
    static void forgetOld(QHash<QByteArray, double>& seen, double now, double lifetime);

    QList<User> Users;
    bool Given = false;
    QHash<QByteArray, double> GrantedAt;  // digest of a header that worked -> when checked
    QHash<QByteArray, double> WrongAt;    // digest of a header that failed -> when checked
    QHash<QString, double> PeerFailedAt;  // peer -> time of its last failed check
    double WindowStart = -1;
    int ChecksInWindow = 0;
};

}  // namespace orvex
