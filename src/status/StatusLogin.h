// HTTP Basic authentication of the status server against [Set] StatusUsers ("name:hash",
// comma-separated, the hash in crypt(3) form). Password checks are slow on purpose and run
// on the agent's one event loop, so:
//  - a login that worked is remembered (by a digest of its header, never the password) and
//    a page that polls pays for the check once;
//  - a wrong header seen before is refused without a check;
//  - an address whose last try failed waits before its next one is checked, longer each time
//    it fails again (1 s, 2 s, 4 s ... at most a minute), and all such addresses together get
//    a few checks a second; meanwhile they are told to retry.
// An address with no failure on record (none yet, or a login that worked since) is checked at
// once: guessing from other addresses cannot lock out the user whose password is right.
// Pure code: no sockets; the time (days of a monotonic clock) comes in as an argument.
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

    static constexpr int MaxChecksPerSecond = 4;                 // for addresses that failed lately
    static constexpr double GrantDays = 10 * 60 * 1.157407e-05;  // a remembered login lasts 10 min
    static constexpr double WrongDays = 60 * 1.157407e-05;       // a remembered wrong header 1 min
    static constexpr double PeerPauseDays = 1.157407e-05;        // 1 s after an address's first failure,
    static constexpr double MaxPeerPauseDays = 60 * 1.157407e-05;  // doubling up to a minute
    static constexpr double FailureMemoryDays = 10 * 60 * 1.157407e-05;  // failures forgotten after 10 min
    static constexpr int MaxRemembered = 256;

    TStatusLogin() = default;
    // Parses [Set] StatusUsers; entries that are not "name:hash" of an accepted method are
    // named in *malformed (by their name, never the hash) and left out. Users whose hash is
    // too cheap are named in *weak with the reason; they still log in.
    explicit TStatusLogin(const QString& users, QStringList* malformed = nullptr, QStringList* weak = nullptr);

    // True when StatusUsers had any entry: then every request needs a login. A list of
    // nothing but malformed entries lets no one in.
    bool Required() const { return Given; }
    int UserCount() const { return static_cast<int>(Users.size()); }

    // Judges the value of a request's Authorization header (empty when there is none).
    Verdict Check(const QByteArray& authorization, const QString& peer, double now);

    // Whole seconds until a new login from this address is checked again (at least 1), for
    // the Retry-After of a throttled answer.
    int RetryAfterSeconds(const QString& peer, double now) const;

    // Password checks run so far (the slow part), for the figures and tests.
    quint64 ChecksRun() const { return Checks; }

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
    struct Failures {
        int Count = 0;       // failed checks in a row
        double LastAt = 0;   // time of the last one
    };
    // Whether a check for this address must wait now; forgets a failure streak gone stale.
    bool mustWait(const QString& peer, double now);
    static double pauseAfter(int failures);
    void noteFailure(const QString& peer, double now);

    QHash<QString, Failures> PeerFailures;  // addresses whose last checks failed
    double WindowStart = -1;
    int ChecksInWindow = 0;
    quint64 Checks = 0;
};

}  // namespace orvex
