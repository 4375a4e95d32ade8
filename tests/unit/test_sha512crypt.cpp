// The sha512crypt of our own (what Windows checks status passwords with) against libcrypt's.
#include "base/Sha512Crypt.h"

#include <QTest>
#include <crypt.h>
#include <memory>

using namespace orvex;

namespace {

// Runs libcrypt's own crypt_rn as the reference and turns its null result on a refused setting
// into an empty QByteArray. The crypt_data work area is large, so it goes on the heap; make_unique
// value-initializes it, so it starts zeroed.
QByteArray libcrypt(const QByteArray& password, const QByteArray& setting)
{
    const auto area = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.constData(), setting.constData(), area.get(), static_cast<int>(sizeof(crypt_data)));
    return hash ? QByteArray(hash) : QByteArray();
}

}  // namespace

class Sha512CryptTest : public QObject {
    Q_OBJECT
private slots:
    void agreesWithLibcrypt_data();
    void agreesWithLibcrypt();
    void refusesWhatIsNoSetting_data();
    void refusesWhatIsNoSetting();
    void freshSettingsHashAsLibcryptDoes();
};

void Sha512CryptTest::agreesWithLibcrypt_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("setting");
    // 64 bytes is exactly one SHA-512 digest, and 200 bytes spans several, so passwords of both
    // lengths go through the loops that repeat the digest over the password's length.
    const QByteArray long64(64, 'p'), long200 = QByteArray("0123456789").repeated(20);
    QTest::newRow("empty password") << QByteArray() << QByteArray("$6$saltstring");
    QTest::newRow("short") << QByteArray("Hello world!") << QByteArray("$6$saltstring");
    QTest::newRow("one-letter salt") << QByteArray("heslo") << QByteArray("$6$a");
    QTest::newRow("salt of 16") << QByteArray("heslo") << QByteArray("$6$./0123456789ABCD");
    // sha512crypt uses at most 16 salt characters, so both implementations must drop "XYZ" in the
    // same way.
    QTest::newRow("salt over 16 is cut") << QByteArray("heslo") << QByteArray("$6$0123456789abcdefXYZ");
    QTest::newRow("password of one digest") << long64 << QByteArray("$6$k3Q9");
    QTest::newRow("password of 200") << long200 << QByteArray("$6$k3Q9");
    QTest::newRow("UTF-8 password") << QByteArray("Příliš žluťoučký kůň") << QByteArray("$6$Zz.9/aB");
    // 1000 is the lowest count accepted; 999 is refused below.
    QTest::newRow("fewest rounds") << QByteArray("heslo") << QByteArray("$6$rounds=1000$salt");
    QTest::newRow("rounds named at default") << QByteArray("heslo") << QByteArray("$6$rounds=5000$salt");
    QTest::newRow("odd rounds") << QByteArray("heslo") << QByteArray("$6$rounds=1237$salt");
    // A whole stored hash given as the setting must give that same hash back, because whatever
    // follows the salt is ignored.
    QTest::newRow("whole hash as setting") << QByteArray("heslo") << libcrypt("heslo", "$6$rounds=2000$abc");
}

void Sha512CryptTest::agreesWithLibcrypt()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, setting);
    const QByteArray expected = libcrypt(password, setting);
    // Without this check, a setting that libcrypt refused would leave expected empty, and a
    // refusal by Sha512Crypt would then pass unnoticed.
    QVERIFY2(expected.startsWith("$6$"), expected.constData());
    QCOMPARE(Sha512Crypt(password, setting), expected);
    // A wrong password gives another hash.
    QVERIFY(Sha512Crypt(password + 'x', setting) != expected);
}

void Sha512CryptTest::refusesWhatIsNoSetting_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::newRow("another method") << QByteArray("$5$saltstring");
    QTest::newRow("yescrypt") << QByteArray("$y$j9T$F5Jx5fExrKuPp53xLKQ..1$");
    QTest::newRow("no salt") << QByteArray("$6$");
    QTest::newRow("empty salt before the hash") << QByteArray("$6$$abc");
    QTest::newRow("too few rounds") << QByteArray("$6$rounds=999$salt");
    QTest::newRow("rounds not a number") << QByteArray("$6$rounds=12a$salt");
    QTest::newRow("rounds without end") << QByteArray("$6$rounds=5000");
    QTest::newRow("too many rounds") << QByteArray("$6$rounds=1000000000$salt");
    QTest::newRow("salt outside the alphabet") << QByteArray("$6$sa:lt");
}

void Sha512CryptTest::refusesWhatIsNoSetting()
{
    QFETCH(QByteArray, setting);
    // Every refused setting gives an empty QByteArray, never a partial hash.
    QCOMPARE(Sha512Crypt("heslo", setting), QByteArray());
}

void Sha512CryptTest::freshSettingsHashAsLibcryptDoes()
{
    // Twelve random bytes are 96 bits, which is 16 salt characters of 6 bits each, so the setting
    // is "$6$" plus 16 characters.
    const QByteArray random = QByteArray::fromHex("00ff10e0a5c3177f8b29d4e6");
    const QByteArray setting = Sha512CryptSetting(random);
    QCOMPARE(setting.size(), 3 + 16);
    QCOMPARE(Sha512Crypt("heslo", setting), libcrypt("heslo", setting));
    // Changing only the last byte changes the setting, so every input byte reaches the salt.
    QVERIFY(Sha512CryptSetting(QByteArray::fromHex("00ff10e0a5c3177f8b29d4e7")) != setting);
    // Eleven bytes are too few to make a setting.
    QCOMPARE(Sha512CryptSetting(random.left(11)), QByteArray());
}

QTEST_GUILESS_MAIN(Sha512CryptTest)
#include "test_sha512crypt.moc"
