// Peers of [Set] ReadOnlyClients: which commands they may send, what a refused one gets,
// and that nothing of it reaches the exchange. The engine in this process on a
// pseudo-terminal, so that every frame written to the exchange is seen.
#include "EngineTestSeam.h"
#include "EngineFixture.h"
#include "RecordingClient.h"

#include "base/Clock.h"
#include "gateway/ReadOnlyClients.h"

#include <QTest>

using namespace orvex;
using namespace orvex::test;

namespace {
const QByteArray Refused(1, '\xFF');
}

class ReadOnlyClientsTest : public QObject {
    Q_OBJECT
private slots:
    void whoIsReadOnly_data();
    void whoIsReadOnly();
    void commands_data();
    void commands();
    void refusalsAreLoggedOnceAMinutePerAddress();
};

void ReadOnlyClientsTest::whoIsReadOnly_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("readOnly");  // peers that may only read
    QTest::addColumn<QString>("free");      // peers that may send everything
    QTest::newRow("empty: nobody") << "" << "" << "127.0.0.1 10.0.0.1 ::1";
    QTest::newRow("blanks only: nobody") << " , ," << "" << "127.0.0.1";
    QTest::newRow("one address") << "127.0.0.2" << "127.0.0.2 ::ffff:127.0.0.2" << "127.0.0.1 127.0.0.3";
    QTest::newRow("network") << "10.0.0.0/8, fd00::/8" << "10.1.2.3 ::ffff:10.0.0.9 fd00::5" << "11.0.0.1 fe80::1";
    QTest::newRow("IPv4 entry is not the IPv6 loopback") << "127.0.0.1" << "127.0.0.1 ::ffff:127.0.0.1" << "::1 127.0.0.10";
    // One entry the agent cannot read: it cannot tell whom the operator meant, so no one writes.
    QTest::newRow("malformed beside a valid entry: everyone") << "bogus, 127.0.0.2" << "127.0.0.2 127.0.0.1 ::1" << "";
    QTest::newRow("octal-looking entry: everyone") << "127.0.0.1, 127.0.0.010" << "127.0.0.1 127.0.0.10 127.0.0.8 ::1" << "";
    QTest::newRow("nothing but malformed: everyone") << "bogus, 10.0.0.0/33" << "127.0.0.1 10.0.0.1 ::1" << "";
}

void ReadOnlyClientsTest::whoIsReadOnly()
{
    QFETCH(QString, list);
    QFETCH(QString, readOnly);
    QFETCH(QString, free);
    const TAllowList parsed = ParseAllowList(list);
    for (const QString& a : readOnly.split(' ', Qt::SkipEmptyParts))
        QVERIFY2(IsReadOnlyPeer(parsed, QHostAddress(a)), qPrintable(a));
    for (const QString& a : free.split(' ', Qt::SkipEmptyParts))
        QVERIFY2(!IsReadOnlyPeer(parsed, QHostAddress(a)), qPrintable(a));
}

void ReadOnlyClientsTest::commands_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("reading");  // a read-only peer may send it
    QTest::newRow("0 read") << Hex("00 0B 03") << true;
    QTest::newRow("1 write") << Hex("01 0B 03 05 06") << false;
    QTest::newRow("2 info") << Hex("02") << true;
    QTest::newRow("3 save EPROM") << Hex("03") << false;
    QTest::newRow("4 accounting") << Hex("04") << true;
    QTest::newRow("5 accounting again") << Hex("05") << true;
    QTest::newRow("6 erase the stored numbers") << Hex("06") << false;
    QTest::newRow("7 reset ISDN") << Hex("07") << false;
    QTest::newRow("8 download ISDN") << Hex("08 00 01") << false;
    QTest::newRow("9 read the time") << Hex("09") << true;
    QTest::newRow("10 write the time") << Hex("0A 17 0C 1A 0A 00") << false;
    QTest::newRow("11 restart") << Hex("0B") << false;
    QTest::newRow("12 trace ISDN") << Hex("0C 01") << false;
    QTest::newRow("13 compatibility") << Hex("0D") << true;
    QTest::newRow("14 switches and groups") << Hex("0E") << true;
    QTest::newRow("15 outside the table") << Hex("0F 00") << false;
    QTest::newRow("255 outside the table") << Hex("FF") << false;
}

void ReadOnlyClientsTest::commands()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, reading);
    for (const bool readOnlyPeer : {true, false}) {
        EngineFixture fx;
        TAgentEngine& e = fx.E();
        TcpGateway& g = fx.Gateway();
        // The engine idle with nothing queued: a request that passes goes out at once.
        Inside(e).RequestQueue->Clear();
        QCOMPARE(Inside(e).CommState, 0);
        fx.TakeFrames();
        RecordingClient client;
        client.ReadOnlyPeer = readOnlyPeer;
        const auto* b = reinterpret_cast<const uint8_t*>(request.constData());
        g.HandleClientRequest(b, static_cast<int>(request.size()), client);
        const QList<QByteArray> frames = fx.TakeFrames();
        const QString row = readOnlyPeer ? "read-only peer" : "other peer";
        if (readOnlyPeer && !reading) {
            QCOMPARE(client.Sent, QList<QByteArray>{Refused});
            QVERIFY2(frames.isEmpty(), qPrintable(frames.value(0).toHex(' ')));
            QVERIFY(Inside(e).RequestQueue->IsEmpty());
            QCOMPARE(Inside(e).CommState, 0);
            QCOMPARE(g.Counters.RequestsRefused, 1u);
        } else {
            // Forwarded as it came (after its sequence byte), or answered by the agent
            // itself (accounting), never with the refusal.
            const bool forwarded = frames.size() == 1 && frames[0].mid(1) == request;
            QVERIFY2(forwarded || (!client.Sent.isEmpty() && client.Sent.value(0) != Refused),
                     qPrintable(row + ": " + (frames.isEmpty() ? QString("no frame") : frames[0].toHex(' '))));
            QCOMPARE(g.Counters.RequestsRefused, 0u);
            QVERIFY2(fx.LogLines().filter("ReadOnlyClients").isEmpty(), qPrintable(row));
        }
    }
}

void ReadOnlyClientsTest::refusalsAreLoggedOnceAMinutePerAddress()
{
    EngineFixture fx({"Log/TCP/IP_In=1"});
    // The minute runs on the monotonic clock; the wall clock is set back meanwhile.
    int64_t steady = 1'000'000'000;
    SetSteadyClock([&steady] { return steady; });
    struct Restore {
        ~Restore() { SetSteadyClock({}); }
    } restore;
    const auto advance = [&](double seconds) {
        steady += static_cast<int64_t>(seconds * 1e9);
        fx.Clock -= seconds * OneSecondInDays;
    };
    TcpGateway& g = fx.Gateway();
    const QByteArray restart = Hex("0B"), erase = Hex("06");
    const auto send = [&g](RecordingClient& c, const QByteArray& r) {
        g.HandleClientRequest(reinterpret_cast<const uint8_t*>(r.constData()), static_cast<int>(r.size()), c);
    };
    const auto describe = [](const QByteArray& r) {
        return TData::DescribePacket(true, reinterpret_cast<const uint8_t*>(r.constData()), static_cast<int>(r.size()),
                                     static_cast<uint8_t>(r[0]), false);
    };
    // Two connections from one address, as a peer that reconnects for every write makes.
    RecordingClient first(7), second(8);
    first.ReadOnlyPeer = second.ReadOnlyPeer = true;
    const QString line = "!Err Odmítnut požadavek TCP/IP klienta 127.0.0.1:%1 (jen čtení, [Set] ReadOnlyClients): %2";
    send(first, restart);
    send(first, erase);
    send(second, erase);
    QCOMPARE(fx.LogLines().filter("ReadOnlyClients"), (QStringList{line.arg(7).arg(describe(restart))}));
    // Every packet read is logged as before, the refused ones too.
    QCOMPARE(fx.LogLines().filter("<IP:127.0.0.1:").size(), 3);
    advance(59);
    send(first, erase);
    send(second, restart);
    QCOMPARE(fx.LogLines().filter("ReadOnlyClients").size(), 1);
    advance(2);  // a minute after the first line
    send(second, restart);
    QStringList refusals = fx.LogLines().filter("ReadOnlyClients");
    QCOMPARE(refusals.size(), 2);
    QCOMPARE(refusals[1], line.arg(8).arg(describe(restart)));
    // Each refusal was answered and counted, logged or not.
    QCOMPARE(first.Sent, (QList<QByteArray>{Refused, Refused, Refused}));
    QCOMPARE(second.Sent, (QList<QByteArray>{Refused, Refused, Refused}));
    QCOMPARE(g.Counters.RequestsRefused, 6u);
    QCOMPARE(g.Counters.Requests, 0u);  // counted where the socket is read, not here
}

QTEST_GUILESS_MAIN(ReadOnlyClientsTest)
#include "test_read_only_clients.moc"
