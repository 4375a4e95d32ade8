// `orvex-agent --hash-password`: the password is the first line of standard input without
// its line end, and the hash printed is one libcrypt itself accepts for exactly it.
#include <QProcess>
#include <QTest>
#include <crypt.h>

namespace {

struct Run {
    int Exit = -1;
    QByteArray Out, Err;
};

Run hashPassword(const QByteArray& input)
{
    Run r;
    QProcess p;
    p.start(ORVEX_BIN_DIR "/orvex-agent", {"--hash-password"});
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(20000))
        return r;
    r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = p.readAllStandardOutput();
    r.Err = p.readAllStandardError();
    return r;
}

bool cryptAccepts(const QByteArray& password, const QByteArray& hash)
{
    crypt_data data{};
    const char* again = crypt_r(password.constData(), hash.constData(), &data);
    return again && hash == again;
}

}  // namespace

class HashPasswordTest : public QObject {
    Q_OBJECT
private slots:
    void printsAHashOfTheFirstLine_data();
    void printsAHashOfTheFirstLine();
    void noPasswordNoHash_data();
    void noPasswordNoHash();
};

void HashPasswordTest::printsAHashOfTheFirstLine_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("password");  // what the hash must be of
    QTest::newRow("line end LF") << QByteArray("heslo\n") << QByteArray("heslo");
    QTest::newRow("line end CR LF") << QByteArray("heslo\r\n") << QByteArray("heslo");
    QTest::newRow("no line end") << QByteArray("heslo") << QByteArray("heslo");
    QTest::newRow("blanks and a colon are part of it") << QByteArray(" a:b c \n") << QByteArray(" a:b c ");
    QTest::newRow("UTF-8") << QByteArray("žluťoučký kůň\n") << QByteArray("žluťoučký kůň");
    QTest::newRow("only the first line") << QByteArray("první\ndruhý\n") << QByteArray("první");
}

void HashPasswordTest::printsAHashOfTheFirstLine()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, password);
    const Run r = hashPassword(input);
    QCOMPARE(r.Exit, 0);
    QVERIFY2(r.Out.endsWith('\n') && r.Out.count('\n') == 1, r.Out.constData());
    const QByteArray hash = r.Out.trimmed();
    QVERIFY2(hash.startsWith("$y$"), hash.constData());  // yescrypt
    QVERIFY2(cryptAccepts(password, hash), hash.constData());
    // Not a hash of the input with its line end, nor of anything else.
    QVERIFY(!cryptAccepts(password + "\n", hash));
    QVERIFY(!cryptAccepts(password + "x", hash));
    // A fresh salt each time: the same password hashes differently.
    const QByteArray again = hashPassword(input).Out.trimmed();
    QVERIFY(again != hash && cryptAccepts(password, again));
}

void HashPasswordTest::noPasswordNoHash_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("an empty line") << QByteArray("\n");
    QTest::newRow("a NUL byte") << QByteArray("ab\0cd\n", 6);
}

void HashPasswordTest::noPasswordNoHash()
{
    QFETCH(QByteArray, input);
    const Run r = hashPassword(input);
    QCOMPARE(r.Exit, 1);
    QVERIFY2(r.Out.isEmpty(), r.Out.constData());
    QVERIFY(!r.Err.isEmpty());
}

QTEST_GUILESS_MAIN(HashPasswordTest)
#include "test_hash_password.moc"
