// Logins of the status server against [Set] StatusUsers: hashes of each method libcrypt
// checks, malformed entries, and the rules that keep slow password checks few (remembered
// logins and failures, a budget of checks a second, a pause after a peer's failure).
#include "status/PasswordHash.h"
#include "status/StatusLogin.h"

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
    // The clock stands still: within one second only MaxChecksPerSecond checks may run.
    TStatusLogin login(Users);
    const double now = 45000.0;
    const QByteArray anna = basic("anna", "anna-heslo");
    QCOMPARE(login.Check(anna, "10.0.0.1", now), TStatusLogin::Verdict::Granted);  // one check
    for (int i = 0; i < 50; ++i)  // a page that polls
        QCOMPARE(login.Check(anna, "10.0.0.1", now), TStatusLogin::Verdict::Granted);
    // The budget is untouched by them: three more checks run, the one after is put off.
    for (const char* peer : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
        QCOMPARE(login.Check(basic("bob", peer), peer, now), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "10.0.0.5", now), TStatusLogin::Verdict::Throttled);
    // A wrong header seen before is refused without a check, budget or not.
    QCOMPARE(login.Check(basic("bob", "10.0.0.2"), "10.0.0.9", now), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(anna, "10.0.0.9", now), TStatusLogin::Verdict::Granted);
    // The next second has a budget again.
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "10.0.0.5", now + 1.01 * Second), TStatusLogin::Verdict::Granted);
}

void StatusLoginTest::newCredentialsAreChecksBudgeted()
{
    TStatusLogin login(Users);
    double now = 45000.0;
    // A peer that guessed wrong waits a second before its next guess is checked ...
    QCOMPARE(login.Check(basic("anna", "guess-1"), "10.0.0.1", now), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(basic("anna", "anna-heslo"), "10.0.0.1", now + 0.5 * Second), TStatusLogin::Verdict::Throttled);
    // ... while other peers are checked meanwhile.
    QCOMPARE(login.Check(basic("cyril", "cyril-heslo"), "10.0.0.2", now + 0.5 * Second), TStatusLogin::Verdict::Granted);
    now += 1.01 * Second;
    QCOMPARE(login.Check(basic("anna", "anna-heslo"), "10.0.0.1", now), TStatusLogin::Verdict::Granted);

    // Many peers guessing at once: MaxChecksPerSecond checks a second in all, however many peers.
    now += 5 * Second;
    int checked = 0, throttled = 0;
    for (int second = 0; second < 3; ++second)
        for (int i = 0; i < 20; ++i) {
            const QByteArray peer = "10.1." + QByteArray::number(second) + "." + QByteArray::number(i);
            const auto v = login.Check(basic("bob", "guess-" + peer), QString::fromLatin1(peer), now + second * Second + i * 0.01 * Second);
            checked += v == TStatusLogin::Verdict::Wrong;
            throttled += v == TStatusLogin::Verdict::Throttled;
        }
    QCOMPARE(checked, 3 * TStatusLogin::MaxChecksPerSecond);
    QCOMPARE(throttled, 60 - checked);
}

void StatusLoginTest::rememberedLoginsExpire()
{
    TStatusLogin login(Users);
    const double now = 45000.0;
    const QByteArray anna = basic("anna", "anna-heslo");
    QCOMPARE(login.Check(anna, "10.0.0.1", now), TStatusLogin::Verdict::Granted);
    // Use up a later second's budget; the login is still remembered then, later it is not.
    const double later = now + TStatusLogin::GrantDays - 2 * Second;
    for (int i = 0; i < TStatusLogin::MaxChecksPerSecond; ++i)
        QCOMPARE(login.Check(basic("bob", QByteArray::number(i)), QString::number(i), later), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(anna, "10.0.0.1", later), TStatusLogin::Verdict::Granted);
    const double expired = now + TStatusLogin::GrantDays + Second;
    for (int i = 0; i < TStatusLogin::MaxChecksPerSecond; ++i)
        QCOMPARE(login.Check(basic("bob", "x" + QByteArray::number(i)), "x" + QString::number(i), expired), TStatusLogin::Verdict::Wrong);
    QCOMPARE(login.Check(anna, "10.0.0.1", expired), TStatusLogin::Verdict::Throttled);  // it needs a check now
    QCOMPARE(login.Check(anna, "10.0.0.1", expired + 1.01 * Second), TStatusLogin::Verdict::Granted);
}

QTEST_GUILESS_MAIN(StatusLoginTest)
#include "test_status_login.moc"
