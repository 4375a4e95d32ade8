// What the console page polls: the log entries after the last one the page showed (past
// the log's bound and across a restart of the agent), the link with since when, the clients
// the gateway serves with their requests, and the figures as the page reads them.
#include "EngineFixture.h"
#include "base/Clock.h"
#include "engine/EventLog.h"
#include "status/AgentFigures.h"
#include "status/ConsoleState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace orvex;
using namespace orvex::test;

namespace {

// Returns the document's object; on a parse error it warns and returns the empty object of a null
// document, so every later lookup finds nothing and the comparisons fail instead of crashing.
QJsonObject parse(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        qWarning("not JSON: %s", qPrintable(error.errorString()));
    return d.object();
}

}  // namespace

// Each slot checks one part of the console JSON: the log slice, the link, the line and spool
// figures, and the client list.
class ConsoleStateTest : public QObject {
    Q_OBJECT
private slots:
    void logAfter_data();
    void logAfter();
    void linkStates_data();
    void linkStates();
    void spoolAndLineFigures();
    void clientsAsTheGatewayServesThem();
};

// The rows imply a log that keeps the newest 500 entries. With 600 written and a reader after 50,
// entries 1 to 100 are gone, so the slice starts at the oldest held, 101, and holds 500 without a
// reset. A reader after 11 with only 10 written comes from another run: reset, and everything from
// 1.
void ConsoleStateTest::logAfter_data()
{
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("first");  // number of the first entry given; 0: none
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("reset");
    QTest::newRow("empty log") << 0 << 0 << 0 << 0 << false;
    QTest::newRow("all from the start") << 10 << 0 << 1 << 10 << false;
    QTest::newRow("the new ones") << 10 << 7 << 8 << 3 << false;
    QTest::newRow("nothing new") << 10 << 10 << 0 << 0 << false;
    QTest::newRow("reader of another run") << 10 << 11 << 1 << 10 << true;
    QTest::newRow("missed ones were trimmed") << 600 << 50 << 101 << 500 << false;
    QTest::newRow("after the oldest held") << 600 << 100 << 101 << 500 << false;
    QTest::newRow("the newest few past the bound") << 600 << 550 << 551 << 50 << false;
}

void ConsoleStateTest::logAfter()
{
    QFETCH(int, written);
    QFETCH(int, after);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(bool, reset);
    EventLog log;
    // Odd numbers get the IP prefix and even ones the error prefix, so the prefix check below ties
    // each returned line to the number it was written under.
    for (int i = 1; i <= written; ++i)
        log.WriteLog(i % 2 ? QStringLiteral("<IP:10.0.0.1:7") : QStringLiteral("!Err"), QStringLiteral("entry %1").arg(i));
    const TLogSlice slice = LogAfter(log, uint64_t(after));
    // Newest is the number of the last entry written, even when the slice is empty or was reset.
    QCOMPARE(slice.Newest, uint64_t(written));
    QCOMPARE(slice.Reset, reset);
    QCOMPARE(slice.Lines.size(), count);
    for (int i = 0; i < slice.Lines.size(); ++i) {
        const TLogLine& l = slice.Lines[i];
        const int n = first + i;
        QCOMPARE(l.Number, uint64_t(n));
        QCOMPARE(l.Text, QStringLiteral("entry %1").arg(n));  // the number names the entry it was written as
        QCOMPARE(l.Prefix, n % 2 ? QStringLiteral("<IP:10.0.0.1:7") : QStringLiteral("!Err"));
        QCOMPARE(l.Stamp.size(), 10);
    }
    // The JSON carries them in that order, the texts as strings.
    const QJsonObject o = parse(ConsoleStateJson(TAgentFigures(), slice)).value("log").toObject();
    QCOMPARE(o.value("newest").toInteger(), written);
    QCOMPARE(o.value("reset").toBool(), reset);
    const QJsonArray entries = o.value("entries").toArray();
    QCOMPARE(entries.size(), count);
    if (count > 0) {
        QCOMPARE(entries.first().toObject().value("n").toInteger(), first);
        // Every non-empty row reaches the end of the log, so the last entry is always the newest
        // written.
        QCOMPARE(entries.last().toObject().value("text").toString(), QStringLiteral("entry %1").arg(written));
    }
}

// Only Answering counts as up; the text is what the page shows for each state.
void ConsoleStateTest::linkStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("text");
    QTest::newRow("port closed") << int(TLinkState::PortClosed) << false << "Sériový port není otevřen";
    QTest::newRow("waiting") << int(TLinkState::Waiting) << false << "Čekání na ústřednu";
    QTest::newRow("answering") << int(TLinkState::Answering) << true << "Ústředna odpovídá";
    QTest::newRow("unavailable") << int(TLinkState::Unavailable) << false << "Ústředna není dostupná";
}

void ConsoleStateTest::linkStates()
{
    QFETCH(int, state);
    QFETCH(bool, up);
    QFETCH(QString, text);
    TAgentFigures f;
    f.Link = TLinkState(state);
    f.LinkUp = up;
    // Times are in days. ReadAt 125 seconds after LinkSince gives forSeconds 125, so the duration
    // runs to the reading time, not to the wall clock.
    f.LinkSince = ToDays(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
    f.ReadAt = f.LinkSince + 125 * OneSecondInDays;
    f.PortSettings = QStringLiteral("/dev/ttyUSB0:19200,N,8,1");
    f.CommState = 20;
    f.QueueDepth = 4;
    const QJsonObject link = parse(ConsoleStateJson(f, {})).value("link").toObject();
    QCOMPARE(link.value("up").toBool(), up);
    QCOMPARE(link.value("text").toString(), text);
    // The date has no leading zeros on day, month or hour, but the minutes and seconds keep
    // theirs: 4. 3. 2026 5:06:07.
    QCOMPARE(link.value("since").toString(), QString("4. 3. 2026 5:06:07"));
    QCOMPARE(link.value("forSeconds").toInt(), 125);
    QCOMPARE(link.value("port").toString(), f.PortSettings);
    // The exchange version is null in the JSON until the agent has read it.
    QVERIFY(link.value("exchangeVersion").isNull());  // not read yet
    QCOMPARE(link.value("commState").toInt(), 20);
    QCOMPARE(link.value("commStateText").toString(), QString("čeká na odpověď pro klienta"));
    QCOMPARE(link.value("queueDepth").toInt(), 4);
}

void ConsoleStateTest::spoolAndLineFigures()
{
    TAgentFigures f;
    f.Drops.Crc = 3;
    f.Drops.Framing = 2;
    f.Drops.Length = 1;
    // Bucket counts are cumulative. 0.004 falls under the first bound, 0.005, and under every
    // later one. 0.3 first fits at 0.5, index 6. So index 5 (0.25) holds 1, and index 6 holds
    // both.
    f.Engine.RoundTrip.Observe(0.004);
    f.Engine.RoundTrip.Observe(0.3);
    f.MailActive = true;
    QJsonObject o = parse(ConsoleStateJson(f, {}));
    // The spool stays null while SpoolKnown is false, even with mail active.
    QVERIFY(o.value("mail").toObject().value("spool").isNull());  // the library did not say
    const QJsonObject line = o.value("line").toObject();
    QCOMPARE(line.value("dropped").toObject().value("crc").toInt(), 3);
    QCOMPARE(line.value("dropped").toObject().value("framing").toInt(), 2);
    QCOMPARE(line.value("dropped").toObject().value("length").toInt(), 1);
    const QJsonObject rt = line.value("roundTrip").toObject();
    QCOMPARE(rt.value("count").toInt(), 2);
    const QJsonArray buckets = rt.value("buckets").toArray();
    QCOMPARE(buckets.size(), qsizetype(LatencyHistogram::Bounds.size()));
    QCOMPARE(buckets.at(0).toObject().value("le").toDouble(), 0.005);
    QCOMPARE(buckets.at(0).toObject().value("count").toInt(), 1);
    QCOMPARE(buckets.at(5).toObject().value("count").toInt(), 1);  // le 0.25
    QCOMPARE(buckets.at(6).toObject().value("count").toInt(), 2);  // le 0.5

    f.SpoolKnown = true;
    f.Spool.Waiting = 4;
    f.Spool.Failed = 1;
    // The age is cut to whole seconds, not rounded: 3723.9 becomes 3723.0.
    f.Spool.OldestSeconds = 3723.9;
    o = parse(ConsoleStateJson(f, {}));
    const QJsonObject spool = o.value("mail").toObject().value("spool").toObject();
    QCOMPARE(spool.value("waiting").toInt(), 4);
    QCOMPARE(spool.value("failed").toInt(), 1);
    QCOMPARE(spool.value("oldestSeconds").toDouble(), 3723.0);
}

// The fixture's clock sets ConnectedAt, so moving it one minute between the two connections gives
// each client its own start time.
void ConsoleStateTest::clientsAsTheGatewayServesThem()
{
    EngineFixture fx;
    const double connectedAt = ToDays(QDateTime(QDate(2026, 5, 6), QTime(7, 8, 9)));
    fx.Clock = connectedAt;
    auto first = fx.ConnectClient();
    QVERIFY(first);
    fx.Clock += 60 * OneSecondInDays;
    auto second = fx.ConnectClient();
    QVERIFY(second);
    // Each request is awaited before the next is written, so the counter must step 1, 2, 3 and a
    // lost or merged request shows at once.
    for (int i = 0; i < 3; ++i) {
        first->write(Hex("0E"));  // switch status: queued, nothing else needed
        QVERIFY(EngineFixture::WaitUntil([&] { return fx.Gateway().Counters.Requests == uint64_t(i + 1); }));
    }
    const QList<TClientRecord> records = fx.Gateway().ClientRecords();
    QCOMPARE(records.size(), 2);
    // Records come in connection order; the first matches the tag of client number 1's socket.
    QCOMPARE(records[0].Tag, fx.Gateway().ClientTag(fx.Gateway().FindClientSocket(1)));
    QVERIFY(records[0].Tag.startsWith("127.0.0.1:"));
    QCOMPARE(records[0].RequestsRead, 3u);
    QCOMPARE(records[1].RequestsRead, 0u);
    QCOMPARE(records[0].ConnectedAt, connectedAt);
    QCOMPARE(records[1].ConnectedAt, connectedAt + 60 * OneSecondInDays);

    // ReadAgentFigures takes the client records from the engine, so the JSON list matches the
    // gateway's records in order, tag and count.
    const QJsonArray clients = parse(ConsoleStateJson(ReadAgentFigures(fx.E()), {})).value("clients").toArray();
    QCOMPARE(clients.size(), 2);
    QCOMPARE(clients.at(0).toObject().value("tag").toString(), records[0].Tag);
    QCOMPARE(clients.at(0).toObject().value("since").toString(), QString("6. 5. 2026 7:08:09"));
    QCOMPARE(clients.at(0).toObject().value("requests").toInt(), 3);
    QCOMPARE(clients.at(1).toObject().value("since").toString(), QString("6. 5. 2026 7:09:09"));

    // A client that leaves is gone from the list; the other keeps its figures.
    first->disconnectFromHost();
    // The disconnect reaches the gateway only through the event loop, hence the wait before
    // reading the records again.
    QVERIFY(EngineFixture::WaitUntil([&] { return fx.Gateway().ClientCount() == 1; }));
    const QList<TClientRecord> left = fx.Gateway().ClientRecords();
    QCOMPARE(left.size(), 1);
    // The remaining client keeps its tag and start time; leaving does not renumber or reset it.
    QCOMPARE(left[0].Tag, records[1].Tag);
    QCOMPARE(left[0].ConnectedAt, records[1].ConnectedAt);
}

QTEST_GUILESS_MAIN(ConsoleStateTest)
#include "test_console_state.moc"
