// Logins of the status server against [Set] StatusUsers: hashes of each method libcrypt
// checks, malformed entries, and the rules that keep slow password checks few (remembered
// logins and failures, a budget of checks a second, a pause after a peer's failure).
#include "status/PasswordHash.h"
#include "status/StatusLogin.h"

#include <QRegularExpression>
#include <QTest>
#include <crypt.h>

using namespace orvex;

namespace {

constexpr double Second = 1.157407e-05;

// A hash of the method with a fresh salt, made by libcrypt itself.
QByteArray hashWith(const char* prefix, const QByteArray& password)
{
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting))
        return QByteArray();
    crypt_data data{};
    const char* h = crypt_r(password.constData(), setting, &data);
    return h && h[0] != '*' ? QByteArray(h) : QByteArray();
}

QByteArray basic(const QByteArray& user, const QByteArray& password) { return "Basic " + (user + ':' + password).toBase64(); }

}  // namespace

class StatusLoginTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void malformedEntries_data();
    void malformedEntries();
    void rememberedLoginsCostNoCheck();
    void newCredentialsAreChecksBudgeted();
    void rememberedLoginsExpire();
    void hashesOfHtpasswdAndWeakOnes_data();
    void hashesOfHtpasswdAndWeakOnes();

private:
    QString Users;  // anna (yescrypt), bob (bcrypt), cyril (sha512crypt)
};

void StatusLoginTest::initTestCase()
{
    QString error;
    const QByteArray y = HashPassword("anna-heslo", &error);
    QVERIFY2(y.startsWith("$y$"), qPrintable(error));
    const QByteArray b = hashWith("$2b$", "s:dvojtečkou");
    const QByteArray six = hashWith("$6$", "cyril-heslo");
    QVERIFY(b.startsWith("$2b$") && six.startsWith("$6$"));
    Users = QString::fromLatin1("anna:" + y + ", bob:" + b + ",cyril:" + six);
}

void StatusLoginTest::verdicts_data()
{
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("verdict");
    using V = TStatusLogin::Verdict;
    QTest::newRow("yescrypt user") << basic("anna", "anna-heslo") << int(V::Granted);
    QTest::newRow("bcrypt user, a colon in the password") << basic("bob", "s:dvojtečkou") << int(V::Granted);
    QTest::newRow("sha512crypt user") << basic("cyril", "cyril-heslo") << int(V::Granted);
    QTest::newRow("scheme in lower case") << "basic " + (QByteArray("anna:anna-heslo")).toBase64() << int(V::Granted);
    QTest::newRow("wrong password") << basic("anna", "anna-heslo2") << int(V::Wrong);
    QTest::newRow("empty password") << basic("anna", "") << int(V::Wrong);
    QTest::newRow("another user's password") << basic("anna", "cyril-heslo") << int(V::Wrong);
    QTest::newRow("unknown user") << basic("dana", "anna-heslo") << int(V::Wrong);
    QTest::newRow("name in other case") << basic("Anna", "anna-heslo") << int(V::Wrong);
    QTest::newRow("password cut at a NUL") << basic("anna", QByteArray("anna-heslo\0x", 12)) << int(V::Wrong);
    QTest::newRow("no colon") << "Basic " + QByteArray("anna").toBase64() << int(V::Wrong);
    QTest::newRow("not base64") << QByteArray("Basic ***") << int(V::Wrong);
    QTest::newRow("no header") << QByteArray() << int(V::Missing);
    QTest::newRow("other scheme") << QByteArray("Bearer abc") << int(V::Missing);
}

void StatusLoginTest::verdicts()
{
    QFETCH(QByteArray, authorization);
    QFETCH(int, verdict);
    QStringList malformed;
    TStatusLogin login(Users, &malformed);
    QVERIFY2(malformed.isEmpty(), qPrintable(malformed.join(',')));
    QCOMPARE(login.UserCount(), 3);
    QVERIFY(login.Required());
    QCOMPARE(int(login.Check(authorization, "127.0.0.1", 45000.0)), verdict);
    // The same header later from another peer: the same verdict, remembered or checked again.
    QCOMPARE(int(login.Check(authorization, "127.0.0.2", 45000.0 + 2 * Second)), verdict);
}

void StatusLoginTest::malformedEntries_data()
{
    QTest::addColumn<QString>("extra");      // entries added to the three good users
    QTest::addColumn<QStringList>("named");  // how the log names the bad ones
    QTest::newRow("none") << QString() << QStringList{};
    QTest::newRow("a salt without a hash") << "dana:$y$j9T$abcdefghijklmnopqrstuv" << QStringList{"dana"};
    QTest::newRow("md5crypt is not accepted") << "dana:$1$abcdefgh$abcdefghijklmnopqrstuv" << QStringList{"dana"};
    QTest::newRow("a plain password") << "dana:heslo" << QStringList{"dana"};
    // Without a name it may be a password typed by mistake: the log gives only its place.
    QTest::newRow("no name") << ":$6$x$y, tajne-heslo" << QStringList{"položka 4", "položka 5"};
}

void StatusLoginTest::malformedEntries()
{
    QFETCH(QString, extra);
    QFETCH(QStringList, named);
    QStringList malformed;
    TStatusLogin login(Users + "," + extra, &malformed);
    QCOMPARE(malformed, named);
    QCOMPARE(login.UserCount(), 3);  // the good ones still log in
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "127.0.0.1", 45000.0), TStatusLogin::Verdict::Granted);

    // Nothing but malformed entries: a login is needed and none fits.
    TStatusLogin none(extra.isEmpty() ? QString("bad") : extra);
    QVERIFY(none.Required());
    QCOMPARE(none.UserCount(), 0);
    QCOMPARE(none.Check(basic("dana", "heslo"), "127.0.0.1", 45000.0), TStatusLogin::Verdict::Wrong);
    // No entry at all: no login needed.
    QVERIFY(!TStatusLogin(" , ").Required());
}

void StatusLoginTest::rememberedLoginsCostNoCheck()
{
    TStatusLogin login(Users);
    const double now = 45000.0;
    const QByteArray anna = basic("anna", "anna-heslo");
    QCOMPARE(login.Check(anna, "10.0.0.1", now), TStatusLogin::Verdict::Granted);
    for (int i = 0; i < 50; ++i)  // a page that polls, from anywhere
        QCOMPARE(login.Check(anna, i % 2 ? "10.0.0.1" : "10.0.0.9", now), TStatusLogin::Verdict::Granted);
    QCOMPARE(login.ChecksRun(), 1u);
    // A wrong header seen before is refused without a check, from any address.
    QCOMPARE(login.Check(basic("bob", "guess"), "10.0.0.2", now), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(basic("bob", "guess"), "10.0.0.3", now), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.ChecksRun(), 2u);
}

void StatusLoginTest::newCredentialsAreChecksBudgeted()
{
    TStatusLogin login(Users);
    double now = 45000.0;
    int guesses = 0;  // each guess new, so that none is refused as a header seen before
    const auto wrong = [&](const char* peer, double at) { return login.Check(basic("bob", "guess-" + QByteArray::number(++guesses)), peer, at); };
    // An address that keeps guessing waits longer each time: 1 s, 2 s, 4 s, 8 s ...
    double pause = 1;
    for (int failures = 1; failures <= 4; ++failures) {
        QCOMPARE(wrong("10.0.0.1", now), TStatusLogin::Verdict::Wrong);
        QCOMPARE(wrong("10.0.0.1", now + (pause - 0.1) * Second), TStatusLogin::Verdict::Throttled);
        now += (pause + 0.01) * Second;
        pause *= 2;
    }
    // ... up to a minute,
    for (int failures = 5; failures <= 10; ++failures) {
        QCOMPARE(wrong("10.0.0.1", now), TStatusLogin::Verdict::Wrong);
        now += 61 * Second;
    }
    QCOMPARE(wrong("10.0.0.1", now - 2 * Second), TStatusLogin::Verdict::Throttled);
    // ... while an address that has not failed is checked at once, and gets in.
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "10.0.0.2", now - 2 * Second), TStatusLogin::Verdict::Granted);
    // The right password after the pause: in, and the address's record is clean again.
    QCOMPARE(login.Check(basic("anna", "anna-heslo"), "10.0.0.1", now), TStatusLogin::Verdict::Granted);
    QCOMPARE(wrong("10.0.0.1", now + 0.1 * Second), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "10.0.0.1", now + 1.2 * Second), TStatusLogin::Verdict::Granted);

    // Many addresses that failed, guessing again at once: MaxChecksPerSecond checks a second
    // for all of them together; addresses with no failure are not held up by them.
    now += 700 * Second;
    for (int i = 0; i < 20; ++i)
        QCOMPARE(wrong(qPrintable(QString("10.1.0.%1").arg(i)), now), TStatusLogin::Verdict::Wrong);
    now += 1.5 * Second;
    int checked = 0, throttled = 0;
    for (int second = 0; second < 3; ++second)
        for (int i = 0; i < 20; ++i) {
            const double at = now + second * Second + i * 0.01 * Second;
            const auto v = wrong(qPrintable(QString("10.1.0.%1").arg(i)), at);
            checked += v == TStatusLogin::Verdict::Wrong;
            throttled += v == TStatusLogin::Verdict::Throttled;
            if (i == 10)
                QCOMPARE(login.Check(basic("anna", "anna-heslo"), QString("10.2.0.%1").arg(second), at), TStatusLogin::Verdict::Granted);
        }
    QVERIFY2(checked <= 3 * TStatusLogin::MaxChecksPerSecond && checked >= TStatusLogin::MaxChecksPerSecond,
             qPrintable(QString::number(checked)));
    QCOMPARE(throttled, 60 - checked);
}

void StatusLoginTest::rememberedLoginsExpire()
{
    TStatusLogin login(Users);
    const double now = 45000.0;
    const QByteArray anna = basic("anna", "anna-heslo");
    QCOMPARE(login.Check(anna, "10.0.0.1", now), TStatusLogin::Verdict::Granted);
    // The address fails straight before each look: only a login still remembered gets in.
    const double later = now + TStatusLogin::GrantDays - 2 * Second;
    QCOMPARE(login.Check(basic("bob", "x1"), "10.0.0.1", later), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(anna, "10.0.0.1", later), TStatusLogin::Verdict::Granted);
    const double expired = now + TStatusLogin::GrantDays + 2 * Second;
    QCOMPARE(login.Check(basic("bob", "x2"), "10.0.0.1", expired - 0.5 * Second), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(anna, "10.0.0.1", expired), TStatusLogin::Verdict::Throttled);  // it needs a check now
    QCOMPARE(login.Check(anna, "10.0.0.1", expired + 3 * Second), TStatusLogin::Verdict::Granted);
}

void StatusLoginTest::hashesOfHtpasswdAndWeakOnes_data()
{
    QTest::addColumn<QByteArray>("setting");  // what crypt_gensalt makes the hash from
    QTest::addColumn<bool>("weak");
    QTest::newRow("bcrypt cost 12") << QByteArray("$2b$12$") << false;
    QTest::newRow("bcrypt cost 10") << QByteArray("$2b$10$") << false;
    QTest::newRow("bcrypt cost 4") << QByteArray("$2b$04$") << true;
    QTest::newRow("htpasswd -B, cost 5") << QByteArray("$2y$05$") << true;
    QTest::newRow("sha512crypt, default rounds") << QByteArray("$6$") << false;
    QTest::newRow("sha512crypt, 5000 rounds") << QByteArray("$6$rounds=5000$") << false;
    QTest::newRow("sha512crypt, 1000 rounds") << QByteArray("$6$rounds=1000$") << true;
    QTest::newRow("yescrypt") << QByteArray("$y$") << false;
}

void StatusLoginTest::hashesOfHtpasswdAndWeakOnes()
{
    QFETCH(QByteArray, setting);
    QFETCH(bool, weak);
    // A fresh salt in the method's form, with the cost or rounds given.
    const QByteArray method = setting.left(setting.indexOf('$', 1) + 1);
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    QVERIFY(crypt_gensalt_rn(method.startsWith("$2y$") ? "$2b$" : method.constData(), 0, nullptr, 0, salt, sizeof salt));
    const QByteArray full = setting == method ? QByteArray(salt) : setting + QByteArray(salt).mid(QByteArray(salt).lastIndexOf('$') + 1);
    crypt_data data{};
    const char* h = crypt_r("dana-heslo", full.constData(), &data);
    QVERIFY2(h && h[0] != '*', full.constData());
    QVERIFY(QByteArray(h).startsWith(setting));
    QStringList malformed, weakUsers;
    TStatusLogin login(Users + ", dana:" + QString::fromLatin1(h), &malformed, &weakUsers);
    QVERIFY2(malformed.isEmpty(), qPrintable(malformed.join(',')));
    // (bob of the fixture has libcrypt's default bcrypt cost, which is below 10 itself.)
    const QStringList dana = weakUsers.filter(QRegularExpression("^dana: "));
    QCOMPARE(dana.size(), weak ? 1 : 0);
    QVERIFY2(weakUsers.filter(QRegularExpression("^(anna|cyril): ")).isEmpty(), qPrintable(weakUsers.join('|')));
    // Weak or not, it logs in.
    QCOMPARE(login.Check(basic("dana", "dana-heslo"), "127.0.0.1", 45000.0), TStatusLogin::Verdict::Granted);
}

QTEST_GUILESS_MAIN(StatusLoginTest)
#include "test_status_login.moc"
