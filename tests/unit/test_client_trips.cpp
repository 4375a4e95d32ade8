// The client trips on their own, over a plain request queue: what the queue and the trips
// hold after the transitions that the engine tests cannot easily reach (a full queue, a
// sequence byte used again, clients leaving trips in every state).
#include "engine/ClientTrips.h"

#include <QTest>

using namespace orvex;

namespace {
QByteArray read(int record) { return QByteArray::fromHex("000B") + char(record); }
const uint8_t* u8(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }

QStringList keys(const TRequestQueue& q)
{
    QStringList out;
    for (int i = 0; i < q.Count(); ++i)
        out << q.At(i).Key;
    return out;
}
}  // namespace

class ClientTripsTest : public QObject {
    Q_OBJECT
private slots:
    void fullQueueEndsTheTripItDrops();
    void leavingClientsInEveryState_data();
    void leavingClientsInEveryState();
    void sequenceByteUsedAgainEndsALapsedTrip();
};

void ClientTripsTest::fullQueueEndsTheTripItDrops()
{
    TRequestQueue q;
    TClientTrips trips(q);
    const QByteArray r = read(7);
    QVERIFY(!trips.Arrived(1, u8(r), 3, true, false));
    QVERIFY(!trips.Arrived(2, u8(r), 3, true, false));  // joins
    QCOMPARE(q.Count(), 1);
    for (int c = 100; c < 100 + TRequestQueue::MaxEntries; ++c) {
        const QByteArray other = read(c % 200 + 20) + char(c);
        trips.Arrived(c, u8(other), 4, true, false);
    }
    QCOMPARE(q.Count(), TRequestQueue::MaxEntries);
    QCOMPARE(q.At(0).Key, QString("T100"));  // the shared read was the oldest and made room
    QCOMPARE(trips.Memberships(), TRequestQueue::MaxEntries);
    // The same read again is a new trip at the end, not a place in the dropped one.
    trips.Arrived(3, u8(r), 3, true, false);
    QCOMPARE(keys(q).last(), QString("T3"));
    QCOMPARE(trips.TripCount(), TRequestQueue::MaxEntries);
    QCOMPARE(trips.Memberships(), TRequestQueue::MaxEntries);
}

void ClientTripsTest::leavingClientsInEveryState_data()
{
    QTest::addColumn<QString>("state");    // of the trip A leads and B, C joined
    QTest::addColumn<QString>("leaving");  // clients that leave, in order
    QTest::addColumn<QString>("queue");    // the client keys of the queue afterwards
    QTest::addColumn<QString>("answered"); // who the answer reaches (on the line only)
    QTest::newRow("waiting, the first leaves") << "waiting" << "A" << "TB" << "";
    QTest::newRow("waiting, a joined one leaves") << "waiting" << "B" << "TA" << "";
    QTest::newRow("waiting, all leave") << "waiting" << "CAB" << "" << "";
    QTest::newRow("on the line, the first leaves") << "line" << "A" << "" << "BC";
    QTest::newRow("on the line, all leave") << "line" << "ABC" << "" << "";
}

void ClientTripsTest::leavingClientsInEveryState()
{
    QFETCH(QString, state);
    QFETCH(QString, leaving);
    QFETCH(QString, queue);
    QFETCH(QString, answered);
    TRequestQueue q;
    TClientTrips trips(q);
    const QByteArray r = read(7);
    const auto number = [](QChar c) { return int32_t(c.toLatin1()); };
    std::unique_ptr<TRequestItem> sent = trips.Arrived(number('A'), u8(r), 3, true, state == "line");
    QCOMPARE(bool(sent), state == "line");
    if (sent)
        trips.Sent(sent->Trip, 42);
    trips.Arrived(number('B'), u8(r), 3, true, false);
    trips.Arrived(number('C'), u8(r), 3, true, false);
    QCOMPARE(trips.Memberships(), 3);
    for (const QChar c : leaving)
        trips.ClientLeft(number(c));
    QStringList expectedKeys;
    for (const QString& k : queue.split(' ', Qt::SkipEmptyParts))
        expectedKeys << "T" + QString::number(number(k[1]));
    QCOMPARE(keys(q), expectedKeys);
    QCOMPARE(trips.Memberships(), 3 - int(leaving.size()));
    if (state == "line") {
        QString got;
        for (const int32_t c : trips.Answered(42))
            got += QChar(char(c));
        QCOMPARE(got, answered);
    }
    QCOMPARE(trips.TripCount(), state == "line" || leaving.size() == 3 ? 0 : 1);
}

void ClientTripsTest::sequenceByteUsedAgainEndsALapsedTrip()
{
    TRequestQueue q;
    TClientTrips trips(q);
    const QByteArray r = read(7);
    auto sent = trips.Arrived(1, u8(r), 3, true, true);
    QVERIFY(sent);
    trips.Sent(sent->Trip, 9);
    trips.TimedOut();
    // Given up: a new identical read is a trip of its own, queued.
    QVERIFY(!trips.Arrived(2, u8(r), 3, true, false));
    QCOMPARE(keys(q), QStringList{"T2"});
    QCOMPARE(trips.TripCount(), 2);
    trips.SequenceUsed(9);  // one of the engine's own packets goes out under 9
    QCOMPARE(trips.TripCount(), 1);
    QVERIFY(trips.Answered(9).empty());
    // The link is lost with nothing on the line: nothing changes.
    QCOMPARE(trips.LinkLost(), -1);
    QCOMPARE(keys(q), QStringList{"T2"});
}

QTEST_GUILESS_MAIN(ClientTripsTest)
#include "test_client_trips.moc"
