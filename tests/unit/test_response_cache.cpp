// The response cache: lookup newest first, prefix match, lifetimes, the ring, what is stored.
#include "Bytes.h"
#include "base/Clock.h"
#include "gateway/ResponseCache.h"

#include <QTest>

using namespace orvex;
using orvex::test::Hex;
using orvex::test::u8;

namespace {
int len(const QByteArray& b) { return int(b.size()); }
void store(TResponseCache& c, const char* req, const char* ans, double now)
{
    const QByteArray r = Hex(req), a = Hex(ans);
    c.CacheStore(u8(r), len(r), len(a), u8(a), now);
}
int find(const TResponseCache& c, const char* req, bool fresh, double now)
{
    const QByteArray r = Hex(req);
    return c.CacheFind(u8(r), len(r), fresh, now);
}
}  // namespace

class ResponseCacheTest : public QObject {
    Q_OBJECT
private slots:
    void lifetimes_data();
    void lifetimes();
    void onlyReadsAndFittingAnswersAreStored();
    void sameRequestRefreshedInPlace();
    void ringOverwritesOldest();
    void prefixMatchAndStaleTail();
    void noCacheWithZeroEntries();
};

void ResponseCacheTest::lifetimes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<double>("ageMs");
    QTest::addColumn<bool>("served");
    QTest::newRow("Skupiny young") << Hex("00 0B 03") << 4999.0 << true;
    QTest::newRow("Skupiny at MaxAge") << Hex("00 0B 03") << 5000.0 << false;
    QTest::newRow("Global hour") << Hex("00 00 01") << 3599000.0 << true;
    QTest::newRow("VLProvoz 2 s") << Hex("00 10 00") << 2001.0 << false;
    QTest::newRow("structure 46: 10 ms") << Hex("00 2E 00") << 9.0 << true;
    QTest::newRow("structure 46 expired") << Hex("00 2E 00") << 11.0 << false;
}

void ResponseCacheTest::lifetimes()
{
    QFETCH(QByteArray, request);
    QFETCH(double, ageMs);
    QFETCH(bool, served);
    TResponseCache c;
    QVERIFY(c.Allocate(4));
    const double t0 = 45000.25;
    const QByteArray answer = Hex("00 01 02 03");
    c.CacheStore(u8(request), len(request), len(answer), u8(answer), t0);
    QCOMPARE(c.CacheFind(u8(request), len(request), true, t0 + ageMs * OneMsInDays) >= 0, served);
    QVERIFY(c.CacheFind(u8(request), len(request), false, t0 + ageMs * OneMsInDays) >= 0);
}

void ResponseCacheTest::onlyReadsAndFittingAnswersAreStored()
{
    TResponseCache c;
    QVERIFY(c.Allocate(4));
    store(c, "01 0B 03 55", "00 0B 03", 1.0);  // a write
    QCOMPARE(c.CacheCount, 0);
    store(c, "00 0B 05", "", 1.0);  // an empty answer would be served as nothing
    QCOMPARE(c.CacheCount, 0);
    const QByteArray r = Hex("00 0B 03");
    const QByteArray longAnswer(257, '\x07');
    c.CacheStore(u8(r), len(r), len(longAnswer), u8(longAnswer), 1.0);
    QCOMPARE(c.CacheCount, 0);  // never copied past the slot, and never served cut
    const QByteArray fits(256, '\x07');
    c.CacheStore(u8(r), len(r), len(fits), u8(fits), 1.0);
    QCOMPARE(c.CacheCount, 1);
    QCOMPARE(c.Entry(0).AnswerLen, 256);
    store(c, "00 0C 01", "05", 1.0);  // error answers to reads are stored too
    QCOMPARE(c.CacheCount, 2);
    // A client read longer than a slot's request keeps its first 256 bytes: found by them
    // (a prefix, as any shorter request), never by a request of more than 256 bytes.
    QByteArray longRead = Hex("00 0D 01") + QByteArray(297, '\x2A');
    const QByteArray answer = Hex("00 0D 01 11");
    c.CacheStore(u8(longRead), len(longRead), len(answer), u8(answer), 1.0);
    QCOMPARE(c.CacheCount, 3);
    QCOMPARE(c.CacheFind(u8(longRead), 256, false, 1.0), 2);
    QCOMPARE(c.CacheFind(u8(longRead), len(longRead), false, 1.0), -1);
    longRead[299] = '\x2B';
    c.CacheStore(u8(longRead), len(longRead), len(answer), u8(answer), 1.0);
    QCOMPARE(c.CacheCount, 3);  // the same first 256 bytes: the slot is refreshed in place
}

void ResponseCacheTest::sameRequestRefreshedInPlace()
{
    TResponseCache c;
    QVERIFY(c.Allocate(4));
    store(c, "00 0B 03", "00 0B 03 01", 1.0);
    store(c, "00 0C 03", "00 0C 03 01", 1.0);
    store(c, "00 0B 03", "00 0B 03 02", 1.5);
    QCOMPARE(c.CacheCount, 2);
    const int i = find(c, "00 0B 03", false, 1.5);
    QCOMPARE(i, 0);
    QCOMPARE(c.Entry(i).Answer[3], uint8_t(2));
    QCOMPARE(c.Entry(i).Stored, 1.5);
}

void ResponseCacheTest::ringOverwritesOldest()
{
    TResponseCache c;
    QVERIFY(c.Allocate(3));
    store(c, "00 01 01", "00", 1.0);
    store(c, "00 01 02", "00", 1.0);
    store(c, "00 01 03", "00", 1.0);
    store(c, "00 01 04", "00", 1.0);
    QCOMPARE(c.CacheCount, 3);
    QCOMPARE(find(c, "00 01 01", false, 1.0), -1);
    for (const char* r : {"00 01 02", "00 01 03", "00 01 04"})
        QVERIFY(find(c, r, false, 1.0) >= 0);
    QCOMPARE(find(c, "00 01 04", false, 1.0), 0);  // the fourth took the first's slot
}

void ResponseCacheTest::prefixMatchAndStaleTail()
{
    TResponseCache c;
    QVERIFY(c.Allocate(1));
    store(c, "00 0B 03", "00 0B 03 09", 1.0);
    QCOMPARE(find(c, "00 0B", true, 1.0), 0);
    QCOMPARE(find(c, "00 0B 04", true, 1.0), -1);
    // A shorter request that takes the slot leaves nothing of the longer one behind.
    store(c, "00 0C", "00 0C 00 01", 1.0);
    QCOMPARE(find(c, "00 0C 03", false, 1.0), -1);
    // A request longer than a slot cannot match.
    const QByteArray huge(300, '\0');
    QCOMPARE(c.CacheFind(u8(huge), len(huge), false, 1.0), -1);
}

void ResponseCacheTest::noCacheWithZeroEntries()
{
    TResponseCache c;
    QVERIFY(c.Allocate(0));
    store(c, "00 0B 03", "00", 1.0);
    QCOMPARE(c.CacheCount, 0);
    QCOMPARE(find(c, "00 0B 03", false, 1.0), -1);
}

QTEST_GUILESS_MAIN(ResponseCacheTest)
#include "test_response_cache.moc"
