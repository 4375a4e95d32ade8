// The TCP server's address rules: listen address literals, the allow-list with CIDR
// networks and IPv4-mapped peers, and the once-a-minute refusal line.
#include "base/Clock.h"
#include "gateway/ClientAddressFilter.h"

#include <QTest>

using namespace orvex;

class ClientAddressFilterTest : public QObject {
    Q_OBJECT
private slots:
    void listenAddress_data();
    void listenAddress();
    void allowList_data();
    void allowList();
    void malformedEntriesAreNamedAndOthersApply();
    void refusalLinesOncePerMinutePerAddress();
    void refusalMemoryStaysBounded();
};

// Only numeric literals are taken: missing or blank means every interface, and IPv4 must be four
// plain decimal parts from 0 to 255, so short forms, leading zeros, hex, names, networks and ports
// are all refused.
void ClientAddressFilterTest::listenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("address");  // as Qt writes it; "any" for every interface
    QTest::newRow("missing") << QString() << true << "any";
    QTest::newRow("blank") << "   " << true << "any";
    QTest::newRow("IPv4") << "127.0.0.2" << true << "127.0.0.2";
    QTest::newRow("IPv4 with blanks") << " 10.1.2.3 " << true << "10.1.2.3";
    QTest::newRow("IPv4 any") << "0.0.0.0" << true << "0.0.0.0";
    QTest::newRow("IPv6 loopback") << "::1" << true << "::1";
    // Qt writes IPv6 in its compressed form, so the full spelling is expected back as 2001:db8::1.
    QTest::newRow("IPv6 full") << "2001:db8:0:0:0:0:0:1" << true << "2001:db8::1";
    QTest::newRow("host name") << "localhost" << false << "";
    QTest::newRow("short IPv4") << "127.1" << false << "";
    QTest::newRow("bare number") << "1" << false << "";
    QTest::newRow("octal part") << "010.0.0.1" << false << "";
    QTest::newRow("hex part") << "0x7f.0.0.1" << false << "";
    QTest::newRow("part above 255") << "300.1.1.1" << false << "";
    QTest::newRow("five parts") << "1.2.3.4.5" << false << "";
    QTest::newRow("network") << "10.0.0.0/8" << false << "";
    QTest::newRow("port appended") << "127.0.0.1:80" << false << "";
    QTest::newRow("bad IPv6") << "2001:db8::1::2" << false << "";
}

void ClientAddressFilterTest::listenAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, address);
    // Starts from a marker address so that a refused text can be seen to leave the output
    // unchanged.
    QHostAddress a(QStringLiteral("192.0.2.99"));
    QCOMPARE(ParseListenAddress(text, &a), valid);
    if (!valid)
        QCOMPARE(a, QHostAddress(QStringLiteral("192.0.2.99")));  // untouched
    else if (address == "any")
        QCOMPARE(a, QHostAddress(QHostAddress::Any));
    else
        QCOMPARE(a.toString(), address);
}

// An empty or blank list serves everyone, but a list whose entries are all malformed serves no
// one; IPv4 and IPv6 rules match only their own family, except that IPv4-mapped addresses match on
// either side.
void ClientAddressFilterTest::allowList_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("empty list serves all") << "" << "203.0.113.9" << true;
    QTest::newRow("blank entries only") << " , ," << "203.0.113.9" << true;
    QTest::newRow("exact IPv4") << "127.0.0.1" << "127.0.0.1" << true;
    QTest::newRow("other IPv4") << "127.0.0.1" << "127.0.0.3" << false;
    QTest::newRow("second entry") << "192.0.2.1, 127.0.0.3" << "127.0.0.3" << true;
    QTest::newRow("in /8") << "10.0.0.0/8" << "10.255.1.2" << true;
    QTest::newRow("outside /8") << "10.0.0.0/8" << "11.0.0.1" << false;
    QTest::newRow("/30 upper edge") << "127.0.0.0/30" << "127.0.0.3" << true;
    QTest::newRow("/30 just outside") << "127.0.0.0/30" << "127.0.0.4" << false;
    QTest::newRow("/32") << "192.0.2.7/32" << "192.0.2.7" << true;
    QTest::newRow("/0 covers all IPv4") << "0.0.0.0/0" << "198.51.100.1" << true;
    QTest::newRow("/0 IPv4 is not IPv6") << "0.0.0.0/0" << "2001:db8::1" << false;
    QTest::newRow("host bits in network") << "10.1.2.3/8" << "10.9.9.9" << true;
    QTest::newRow("mapped peer, IPv4 entry") << "127.0.0.1" << "::ffff:127.0.0.1" << true;
    QTest::newRow("mapped peer, IPv4 network") << "10.0.0.0/8" << "::ffff:10.2.3.4" << true;
    QTest::newRow("mapped peer outside") << "10.0.0.0/8" << "::ffff:11.2.3.4" << false;
    QTest::newRow("mapped entry, IPv4 peer") << "::ffff:10.0.0.0/104" << "10.7.7.7" << true;
    QTest::newRow("mapped single entry") << "::ffff:192.0.2.5" << "192.0.2.5" << true;
    QTest::newRow("IPv6 exact") << "::1" << "::1" << true;
    QTest::newRow("IPv6 network") << "fd00::/8" << "fd12:3456::1" << true;
    QTest::newRow("IPv6 outside") << "fd00::/8" << "fe80::1" << false;
    QTest::newRow("IPv6 entry, IPv4 peer") << "::/0" << "127.0.0.1" << false;
    QTest::newRow("unspecified IPv6 is not 0.0.0.0") << "0.0.0.0" << "::" << false;
    QTest::newRow("only malformed entries serve no one") << "bogus" << "127.0.0.1" << false;
    QTest::newRow("malformed beside a good one") << "bogus, 127.0.0.1" << "127.0.0.1" << true;
}

void ClientAddressFilterTest::allowList()
{
    QFETCH(QString, list);
    QFETCH(QString, peer);
    QFETCH(bool, allowed);
    QCOMPARE(IsAllowed(ParseAllowList(list), QHostAddress(peer)), allowed);
}

// Malformed entries are listed trimmed and in input order, while empty entries count as neither
// rule nor fault; prefixes of 33 on IPv4 and 129 on IPv6 are refused, as are empty and negative
// ones, but "/08" is read as 8.
void ClientAddressFilterTest::malformedEntriesAreNamedAndOthersApply()
{
    const TAllowList l =
        ParseAllowList(" 127.0.0.1 ,bogus, 10.0.0.0/33,,192.168.1.0/24, 127.1, 10.0.0.0/, /8, ::1/129, fd00::/08, 10.0.0.0/-1");
    QCOMPARE(l.Malformed, (QStringList{"bogus", "10.0.0.0/33", "127.1", "10.0.0.0/", "/8", "::1/129", "10.0.0.0/-1"}));
    QCOMPARE(l.Rules.size(), 3);  // 127.0.0.1, 192.168.1.0/24, fd00::/08
    QVERIFY(IsAllowed(l, QHostAddress("192.168.1.200")));
    QVERIFY(IsAllowed(l, QHostAddress("fd00::5")));
    QVERIFY(!IsAllowed(l, QHostAddress("10.0.0.1")));
}

// Times are in days, so the window is 60 × OneSecondInDays: +59.9 s stays silent, +60.1 s logs and
// starts a new window, and +100 s is only 39.9 s into that one.
void ClientAddressFilterTest::refusalLinesOncePerMinutePerAddress()
{
    TRefusalLogLimiter limiter;
    const double t0 = 45000.5;
    QVERIFY(limiter.ShouldLog("127.0.0.3", t0));
    QVERIFY(!limiter.ShouldLog("127.0.0.3", t0 + 1 * OneSecondInDays));
    QVERIFY(!limiter.ShouldLog("127.0.0.3", t0 + 59.9 * OneSecondInDays));
    QVERIFY(limiter.ShouldLog("127.0.0.4", t0 + 2 * OneSecondInDays));  // another address has its own minute
    QVERIFY(limiter.ShouldLog("127.0.0.3", t0 + 60.1 * OneSecondInDays));
    QVERIFY(!limiter.ShouldLog("127.0.0.3", t0 + 100 * OneSecondInDays));
}

void ClientAddressFilterTest::refusalMemoryStaysBounded()
{
    TRefusalLogLimiter limiter;
    const double t0 = 45000.5;
    for (int i = 0; i < TRefusalLogLimiter::MaxRemembered; ++i)
        QVERIFY(limiter.ShouldLog(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256), t0));
    // Within the minute a further address is not logged (the memory is full) ...
    QVERIFY(!limiter.ShouldLog("192.0.2.1", t0 + 1 * OneSecondInDays));
    // ... and after it the old ones are forgotten and new ones are logged again.
    QVERIFY(limiter.ShouldLog("192.0.2.1", t0 + 61 * OneSecondInDays));
    // Once 61 seconds have passed the first address, i = 0, is forgotten too and is logged again.
    QVERIFY(limiter.ShouldLog("10.0.0.0", t0 + 61 * OneSecondInDays));
}

QTEST_GUILESS_MAIN(ClientAddressFilterTest)
#include "test_client_address_filter.moc"
