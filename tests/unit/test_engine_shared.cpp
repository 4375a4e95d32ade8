// Identical client reads sharing one trip to the exchange, queued client requests that
// look in the snapshots and the cache again when their turn comes, and trips that outlive a
// lost port. Real TCP clients of the engine's gateway; the exchange is played by hand on a
// pseudo-terminal.
#include "EngineTestSeam.h"
#include "DeviceName.h"
#include "EngineFixture.h"
#include "base/Clock.h"
#include "gateway/TcpGateway.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QTest>
#include <map>

using namespace orvex;
using namespace orvex::test;

namespace {

const QByteArray ReadR = Hex("00 0B 07");  // Skupiny[7]
const QByteArray ReadS = Hex("00 0C 01");  // Čísla služeb[1]

// The exchange on the master end: answers every frame the engine writes until it writes no
// more. Each answer is the request's bytes with status 0 and a trip number appended, so
// that a client's bytes tell which trip they came from.
struct Exchange {
    QList<QByteArray> Requests;          // command bytes of every frame, in order
    QHash<QByteArray, QByteArray> Last;  // the last answer given to each request

    QByteArray answerFor(const QByteArray& request)
    {
        QByteArray a = request;
        a[0] = '\0';
        a.append(char(0x40 + Requests.size()));
        Last.insert(request, a);
        return a;
    }
    void play(EngineFixture& fx)
    {
        for (int round = 0; round < 50; ++round) {
            const QList<QByteArray> frames = fx.TakeFrames();
            if (frames.isEmpty())
                return;
            for (const QByteArray& f : frames) {
                Requests << f.mid(1);
                fx.Answer(uint8_t(f[0]), answerFor(f.mid(1)));
            }
        }
    }
    int count(const QByteArray& request) const { return int(Requests.count(request)); }
};

// Clients named by a letter, connected to the engine's gateway.
struct Clients {
    EngineFixture& fx;
    std::map<QChar, std::unique_ptr<QTcpSocket>> sockets;
    std::map<QChar, QByteArray> got;

    explicit Clients(EngineFixture& f) : fx(f) {}
    QTcpSocket& operator[](QChar name)
    {
        auto& s = sockets[name];
        if (!s)
            s = fx.ConnectClient();
        return *s;
    }
    // Sends and waits until the gateway has taken the request.
    bool send(QChar name, const QByteArray& bytes)
    {
        QTcpSocket& s = (*this)[name];
        const uint64_t before = fx.Gateway().Counters.Requests;
        s.write(bytes);
        return EngineFixture::WaitUntil([&] { return fx.Gateway().Counters.Requests > before; });
    }
    // What arrives at every client within ms, the event loop running meanwhile.
    void collect(int ms = 200)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            for (auto& [name, s] : sockets)
                got[name] += s->readAll();
        }
    }
    bool gone(QChar name)
    {
        const int before = fx.Gateway().ClientCount();
        sockets[name]->disconnectFromHost();
        sockets.erase(name);
        return EngineFixture::WaitUntil([&] { return fx.Gateway().ClientCount() < before; });
    }
};

// Puts one of the engine's own requests on the line, so that client requests have to wait.
QByteArray occupyLine(EngineFixture& fx, char kind)
{
    fx.E().QueueRequest(kind, 0, nullptr, 0);
    fx.Tick();
    const QList<QByteArray> frames = fx.TakeFrames();
    return frames.size() == 1 ? frames[0] : QByteArray();
}

// The clients' requests sent in this order, with one of the engine's own requests on the
// line first when lineBusy (answered once they are all in); then the exchange answers until
// the engine writes no more, and what reaches the clients is collected.
void playRequests(EngineFixture& fx, Exchange& exchange, Clients& c, bool lineBusy,
                  const QList<std::pair<QChar, QByteArray>>& requests)
{
    const QByteArray busy = lineBusy ? occupyLine(fx, 'X') : QByteArray();
    QCOMPARE(busy.isEmpty(), !lineBusy);
    for (const auto& [name, bytes] : requests)
        QVERIFY(c.send(name, bytes));
    if (lineBusy)
        fx.Answer(uint8_t(busy[0]), Hex("00 01 02"));
    exchange.play(fx);
    c.collect();
}


// A port that goes away and comes back: the engine's port names a link pointed at one
// pseudo-terminal, then (after a loss) at another.
struct LostPort {
    DeviceName name;
    PtyPair first, second;
    bool lose(EngineFixture& fx)
    {
        first.CloseMaster();
        name.Remove();
        const bool lost = EngineFixture::WaitUntil([&] { return !Inside(fx.E()).CommPack1.Connected(); }, 5000);
        Inside(fx.E()).TimerReopen.setInterval(20);
        return lost;
    }
    bool back(EngineFixture& fx)
    {
        return name.PointAt(second) && EngineFixture::WaitUntil([&] { return Inside(fx.E()).CommPack1.Connected(); }, 5000);
    }
};

// The exchange behind the port that came back: every frame is answered until the engine
// writes no more, its own start requests with an error status (they do not matter here),
// client reads as in Exchange. Gives the command bytes of the frames in order.
QList<QByteArray> answerAll(EngineFixture& fx, PtyPair& line, Exchange& exchange)
{
    QList<QByteArray> seen;
    for (int round = 0; round < 50; ++round) {
        const QList<QByteArray> frames = EngineFixture::FramesFrom(line);
        if (frames.isEmpty())
            break;
        for (const QByteArray& f : frames) {
            seen << f.mid(1);
            const bool read = f.size() > 2 && f[1] == '\0';
            fx.AnswerOn(line, uint8_t(f[0]), read ? exchange.answerFor(f.mid(1)) : QByteArray("\x01"));
            if (read)
                exchange.Requests << f.mid(1);
        }
    }
    return seen;
}

// The engine on a port that it loses and gets back, no cache, its start requests taken out of
// the queue; the exchange and the clients of the test. Ready when both pseudo-terminals are
// open and the port names the first.
struct EngineOnALostPort {
    LostPort port;
    const bool Ready = port.first.IsOpen() && port.second.IsOpen() && port.name.PointAt(port.first);
    EngineFixture fx;
    Exchange exchange;
    Clients c{fx};
    QList<QByteArray> Written;  // command bytes of the frames on the port that came back

    explicit EngineOnALostPort(const QStringList& keys)
        : fx(keys + QStringList{"Set/Port=" + port.name.Port(), "Set/MaxCache=0"})
    {
        Inside(fx.E()).RequestQueue->Clear();
    }
    bool lose() { return port.lose(fx); }
    // The port back: the engine reopens it, the exchange answers all it writes and the
    // clients' answers are collected. False when the engine does not reopen it.
    bool comeBack()
    {
        if (!port.back(fx))
            return false;
        fx.Tick();
        Written = answerAll(fx, port.second, exchange);
        c.collect();
        return true;
    }
};

// Rows for a test that runs with read sharing on and off; `column` holds what differs.
void addSharingRows(const char* column, int sharing, int notSharing)
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<int>(column);
    QTest::newRow("sharing on") << QStringList{} << sharing;
    QTest::newRow("sharing off") << QStringList{"Set/ShareReads=0"} << notSharing;
}

}  // namespace

class EngineSharedTest : public QObject {
    Q_OBJECT
private slots:
    void identicalRequestsShareATrip_data();
    void identicalRequestsShareATrip();
    void newerRequestsTakeThePlaceOfWaitingOnes_data();
    void newerRequestsTakeThePlaceOfWaitingOnes();
    void departedClientsAndTimeOuts_data();
    void departedClientsAndTimeOuts();
    void queuedRequestLooksAgain_data();
    void queuedRequestLooksAgain();
    void readsOnALostPortAreAllAnswered_data();
    void readsOnALostPortAreAllAnswered();
    void clientReconnectingDuringAnOutageLeavesNoTrace_data();
    void clientReconnectingDuringAnOutageLeavesNoTrace();
    void readWaitsWhileNoPortIsOpen();
};

void EngineSharedTest::identicalRequestsShareATrip_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("lineBusy");  // an own request is on the line when the first client asks
    QTest::addColumn<int>("trips");      // frames of the request the exchange gets from four clients
    QTest::newRow("read on its way") << QStringList{} << ReadR << false << 1;
    QTest::newRow("read waiting in the queue") << QStringList{} << ReadR << true << 1;
    QTest::newRow("write") << QStringList{} << Hex("01 0B 07 11 22") << true << 4;
    QTest::newRow("information request") << QStringList{} << Hex("02") << false << 4;
    QTest::newRow("read, sharing off") << QStringList{"Set/ShareReads=0"} << ReadR << false << 4;
    QTest::newRow("queued read, sharing off") << QStringList{"Set/ShareReads=0"} << ReadR << true << 4;
}

void EngineSharedTest::identicalRequestsShareATrip()
{
    QFETCH(QStringList, keys);
    QFETCH(QByteArray, request);
    QFETCH(bool, lineBusy);
    QFETCH(int, trips);
    EngineFixture fx(keys + QStringList{"Log/TCP/IP_Out=1", "Set/MaxCache=0"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    Exchange exchange;
    Clients c(fx);
    const QString names = "ABCD";
    QList<std::pair<QChar, QByteArray>> requests;
    for (const QChar n : names) {
        QVERIFY(c[n].state() == QAbstractSocket::ConnectedState);
        requests.append({n, request});
    }
    playRequests(fx, exchange, c, lineBusy, requests);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(exchange.count(request), trips);
    QSet<QByteArray> answers;
    for (const QChar n : names) {
        QVERIFY2(c.got[n].size() == request.size() + 1, qPrintable(QString(n) + ": " + c.got[n].toHex(' ')));
        answers.insert(c.got[n]);
    }
    QCOMPARE(int(answers.size()), trips);  // one distinct answer per trip
    const GatewayCounters& g = fx.Gateway().Counters;
    QCOMPARE(int(g.ByExchange), trips);
    QCOMPARE(int(g.ByShared), 4 - trips);
    // Shared answers are logged as from the agent's store, each to its client.
    const QString text = TData::DescribePacket(false, reinterpret_cast<const uint8_t*>(c.got['A'].constData()),
                                               int(c.got['A'].size()), uint8_t(request[0]), false);
    QCOMPARE(fx.LogLines().count("<CCH " + text), 4 - trips);
    QCOMPARE(fx.LogLines().count("<COM " + text), trips);
    QCOMPARE(fx.LogLines().filter(QRegularExpression("^>IP:127\\.0\\.0\\.1:\\d+ ")).size(), 4);
    QCOMPARE(Inside(e).CommState, 0);
}

void EngineSharedTest::newerRequestsTakeThePlaceOfWaitingOnes_data()
{
    // Steps "A R": client A sends read R (or S). Frames: the reads the exchange gets, in order.
    // Answers: what each client ends up with, in order.
    QTest::addColumn<bool>("lineBusy");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("frames");
    QTest::addColumn<QStringList>("answers");
    QTest::newRow("a joined client asks something else: its place in the read goes")
        << true << QStringList{"A R", "B R", "B S"} << "RS" << QStringList{"A R", "B S"};
    QTest::newRow("the client that sent the read asks something else: the read stays for the others, in its place")
        << true << QStringList{"A R", "B R", "A S"} << "RS" << QStringList{"A S", "B R"};
    QTest::newRow("a client joining twice while the read waits is answered once")
        << true << QStringList{"A R", "B R", "B R"} << "R" << QStringList{"A R", "B R"};
    // The second time it waits in the queue, and the cache answers it when its turn comes.
    QTest::newRow("a client asking twice while the read is on its way is answered twice")
        << false << QStringList{"A R", "B R", "B R"} << "R" << QStringList{"A R", "B RR"};
    QTest::newRow("the client that sent the read asks it again while it is on its way")
        << false << QStringList{"A R", "B R", "A R"} << "R" << QStringList{"A RR", "B R"};
    QTest::newRow("repeats on its way do not pile up")
        << false << QStringList(12, "B R").mid(0, 1) + QStringList{"A R"} + QStringList(12, "B R") << "R"
        << QStringList{"A R", "B RR"};
    QTest::newRow("a join on its way is not taken back by a newer request")
        << false << QStringList{"A R", "B R", "B S"} << "RS" << QStringList{"A R", "B RS"};
    QTest::newRow("a client's waiting request gives way to its join")
        << true << QStringList{"A R", "B S", "B R"} << "R" << QStringList{"A R", "B R"};
    QTest::newRow("the client that sent the read asks it again")
        << true << QStringList{"A R", "B R", "A R"} << "R" << QStringList{"A R", "B R"};
    QTest::newRow("a read left by all but its last joiner")
        << true << QStringList{"A R", "B R", "C R", "A S", "B S"} << "RS" << QStringList{"A S", "B S", "C R"};
}

void EngineSharedTest::newerRequestsTakeThePlaceOfWaitingOnes()
{
    QFETCH(bool, lineBusy);
    QFETCH(QStringList, steps);
    QFETCH(QString, frames);
    QFETCH(QStringList, answers);
    EngineFixture fx;
    Inside(fx.E()).RequestQueue->Clear();
    Exchange exchange;
    Clients c(fx);
    QList<std::pair<QChar, QByteArray>> requests;
    for (const QString& step : steps) {
        c[step[0]];  // every client connected before the first request
        requests.append({step[0], step[2] == 'R' ? ReadR : ReadS});
    }
    playRequests(fx, exchange, c, lineBusy, requests);
    if (QTest::currentTestFailed())
        return;

    QString sent;
    for (const QByteArray& r : exchange.Requests)
        if (r == ReadR || r == ReadS)
            sent += r == ReadR ? 'R' : 'S';
    QCOMPARE(sent, frames);
    for (const QString& expected : answers) {
        QByteArray bytes;
        for (const QChar label : expected.mid(2))
            bytes += exchange.Last.value(label == 'R' ? ReadR : ReadS);
        QCOMPARE(c.got[expected[0]].toHex(' '), bytes.toHex(' '));
    }
}

void EngineSharedTest::departedClientsAndTimeOuts_data()
{
    QTest::addColumn<QString>("event");  // what happens after A's read went out and B joined it
    QTest::addColumn<QString>("answeredA");
    QTest::addColumn<QString>("answeredB");
    QTest::addColumn<int>("shared");     // answers counted as shared
    QTest::newRow("the joined client leaves") << "B leaves" << "first" << "-" << 0;
    QTest::newRow("the client that sent it leaves") << "A leaves" << "-" << "first" << 1;
    // The engine gives the read up: C's identical read goes to the exchange again, and the
    // late answer still reaches the clients that asked, as it always has.
    QTest::newRow("time-out, then a late answer") << "time-out" << "first" << "first" << 1;
    // The sequence byte comes round again before any answer: that answer belongs to
    // another request and reaches neither client.
    QTest::newRow("time-out, sequence byte used again") << "reused" << "" << "" << 0;
}

void EngineSharedTest::departedClientsAndTimeOuts()
{
    QFETCH(QString, event);
    QFETCH(QString, answeredA);
    QFETCH(QString, answeredB);
    QFETCH(int, shared);
    EngineFixture fx({"Set/MaxCache=0"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    Clients c(fx);
    c['A'];
    c['B'];
    QVERIFY(c.send('A', ReadR));
    QCOMPARE(Inside(e).CommState, 20);
    const uint8_t seq = uint8_t(Inside(e).PacketSeq - 1);
    QVERIFY(c.send('B', ReadR));
    QCOMPARE(fx.TakeFrames().size(), 1);
    const QByteArray first = Hex("00 0B 07 AA");
    if (event == "B leaves" || event == "A leaves") {
        QVERIFY(c.gone(event[0]));
        fx.Answer(seq, first);
    } else {
        fx.Tick(e.MaxTick);
        QCOMPARE(Inside(e).CommState, 0);
        // C asks while the line is busy with something else: its read waits for its turn
        // rather than joining the read given up.
        const QByteArray busy = occupyLine(fx, 'X');
        QVERIFY(!busy.isEmpty());
        c['C'];
        QVERIFY(c.send('C', ReadR));
        fx.Answer(uint8_t(busy[0]), Hex("00 01 02"));
        const QList<QByteArray> again = fx.TakeFrames();
        QCOMPARE(again.size(), 1);
        QCOMPARE(again[0].mid(1), ReadR);
        fx.Answer(uint8_t(again[0][0]), Hex("00 0B 07 CC"));
        c.collect(100);
        QCOMPARE(c.got['C'].toHex(' '), QByteArray("00 0b 07 cc"));
        QCOMPARE(c.got['A'].toHex(' '), QByteArray());
        QCOMPARE(c.got['B'].toHex(' '), QByteArray());
        if (event == "reused") {
            Inside(e).PacketSeq = seq;
            occupyLine(fx, 'X');
        }
        fx.Answer(seq, first);
    }
    c.collect();
    const auto expect = [&](QChar name, const QString& what) {
        if (what == "-")
            return;
        QCOMPARE(c.got[name].toHex(' '), (what == "first" ? first : QByteArray()).toHex(' '));
    };
    expect('A', answeredA);
    if (QTest::currentTestFailed())
        return;
    expect('B', answeredB);
    QCOMPARE(int(fx.Gateway().Counters.ByShared), shared);
    QCOMPARE(fx.LogLines().count("<CCH Skupiny[7]"), shared);
}

void EngineSharedTest::queuedRequestLooksAgain_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("onTheLine");  // what the engine waits for when the request comes
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("sent");          // the request itself goes to the exchange at its turn
    QTest::addColumn<QString>("store");      // what answers it otherwise
    // Two bytes find the stored answer to 00 0B 03 (only the request's bytes are compared).
    QTest::newRow("cache") << QStringList{} << "read 00 0B 03" << Hex("00 0B") << false << "cache";
    QTest::newRow("line-status snapshot") << QStringList{} << "line-status poll" << Hex("00 16 04") << false << "line";
    QTest::newRow("switch snapshot") << QStringList{} << "switch poll" << Hex("0E") << false << "switch";
    QTest::newRow("nothing stored") << QStringList{} << "read 00 0B 03" << Hex("00 0C 05") << true << "";
    QTest::newRow("cache, sharing off") << QStringList{"Set/ShareReads=0"} << "read 00 0B 03" << Hex("00 0B") << true << "";
    QTest::newRow("line status, sharing off") << QStringList{"Set/ShareReads=0"} << "line-status poll" << Hex("00 16 04")
                                              << true << "";
}

void EngineSharedTest::queuedRequestLooksAgain()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, onTheLine);
    QFETCH(QByteArray, request);
    QFETCH(bool, sent);
    QFETCH(QString, store);
    EngineFixture fx(keys + QStringList{"Timer/ANTimeOut=1", "Timer/SWTimeOut=1"});
    TAgentEngine& e = fx.E();
    TcpGateway& gw = fx.Gateway();
    Inside(e).RequestQueue->Clear();
    Clients c(fx);
    c['A'];
    c['B'];
    QByteArray busy;
    if (onTheLine == "read 00 0B 03") {
        QVERIFY(c.send('A', Hex("00 0B 03")));
        busy = fx.TakeFrames().value(0);
    } else {
        busy = occupyLine(fx, onTheLine == "line-status poll" ? 'A' : 'X');
    }
    QVERIFY(!busy.isEmpty());
    QVERIFY(c.send('B', request));
    QCOMPARE(Inside(e).RequestQueue->Count(), 1);
    e.QueueRequest('S', 0, nullptr, 0);  // an own request waits behind the client's
    const double askedAN = e.LastLineStatusAsk(), askedSW = e.LastSwitchStatusAsk();
    fx.Clock += 0.1 * OneSecondInDays;  // the turn comes a little later
    const uint64_t fromStores = gw.Counters.ByCache + gw.Counters.BySnapshot;

    fx.Answer(uint8_t(busy[0]), QByteArray(1, '\0') + busy.mid(2) + "\x31\x32");
    // At once, without a tick: the client's request, or (answered from a store) the one behind it.
    const QList<QByteArray> next = fx.TakeFrames();
    QCOMPARE(next.size(), 1);
    QCOMPARE(next[0].mid(1).toHex(' '), (sent ? request : Hex("00 01 00")).toHex(' '));
    c.collect();
    if (!sent) {
        QByteArray expected;
        if (store == "cache")
            expected = QByteArray(1, '\0') + Hex("0B 03") + "\x31\x32";
        else if (store == "line")
            expected = QByteArray(reinterpret_cast<const char*>(Inside(e).PbxData->LineStatusData), Inside(e).PbxData->LineStatusLen);
        else
            expected = QByteArray(reinterpret_cast<const char*>(Inside(e).PbxData->SwitchData), Inside(e).PbxData->SwitchLen);
        QVERIFY(!expected.isEmpty());
        QCOMPARE(c.got['B'].toHex(' '), expected.toHex(' '));
        QCOMPARE(gw.Counters.ByCache + gw.Counters.BySnapshot, fromStores + 1);
    } else {
        QCOMPARE(c.got['B'].toHex(' '), QByteArray());
    }
    // The turn is no new ask: the poll lapses ANTimeOut after the client's own request.
    QCOMPARE(e.LastLineStatusAsk(), askedAN);
    QCOMPARE(e.LastSwitchStatusAsk(), askedSW);
}

void EngineSharedTest::readsOnALostPortAreAllAnswered_data()
{
    addSharingRows("tripsR", 1, 3);  // frames of read R on the port that came back
}

// A's read is on the line when the port goes away; B and C send the same read and D another
// during the outage. When the port is back, the start requests go first, then every client
// is answered once.
void EngineSharedTest::readsOnALostPortAreAllAnswered()
{
    QFETCH(QStringList, keys);
    QFETCH(int, tripsR);
    EngineOnALostPort run(keys);
    QVERIFY(run.Ready);
    TAgentEngine& e = run.fx.E();
    Clients& c = run.c;
    for (const QChar n : QString("ABCD"))
        c[n];
    QVERIFY(c.send('A', ReadR));
    QCOMPARE(EngineFixture::FramesFrom(run.port.first).size(), 1);
    QVERIFY(run.lose());
    QVERIFY(c.send('B', ReadR));
    QVERIFY(c.send('C', ReadR));
    QVERIFY(c.send('D', ReadS));
    QVERIFY(!e.ClientTrips()->OnTheLine());
    QCOMPARE(e.ClientTrips()->Memberships(), 4);

    QVERIFY(run.comeBack());
    const QList<QByteArray>& frames = run.Written;
    QCOMPARE(frames.size(), 3 + tripsR + 1);
    QCOMPARE(frames.mid(0, 3), (QList<QByteArray>{Hex("0D"), Hex("02"), Hex("00 0E 00")}));
    QCOMPARE(run.exchange.count(ReadR), tripsR);
    QCOMPARE(run.exchange.count(ReadS), 1);
    for (const QChar n : QString("ABC")) {
        const QByteArray got = c.got[n];
        QVERIFY2(got.size() == ReadR.size() + 1 && got.startsWith(QByteArray(1, '\0') + ReadR.mid(1)),
                 qPrintable(QString(n) + ": " + got.toHex(' ')));
    }
    QCOMPARE(c.got['D'].toHex(' '), run.exchange.Last.value(ReadS).toHex(' '));
    QCOMPARE(e.ClientTrips()->TripCount(), 0);
}

void EngineSharedTest::clientReconnectingDuringAnOutageLeavesNoTrace_data()
{
    addSharingRows("trips", 1, 2);  // trips waiting when the port comes back
}

// X sends A's read and goes, ten times, while the port is away; the eleventh connection
// sends it and stays. Only A and that last connection are in a trip, and each is answered once.
void EngineSharedTest::clientReconnectingDuringAnOutageLeavesNoTrace()
{
    QFETCH(QStringList, keys);
    QFETCH(int, trips);
    EngineOnALostPort run(keys);
    QVERIFY(run.Ready);
    TAgentEngine& e = run.fx.E();
    Clients& c = run.c;
    QVERIFY(c.send('A', ReadR));
    QVERIFY(run.lose());
    for (int i = 0; i < 10; ++i) {
        QVERIFY(c.send('X', ReadR));
        QVERIFY(c.gone('X'));
    }
    QVERIFY(c.send('X', ReadR));
    QCOMPARE(e.ClientTrips()->Memberships(), 2);
    QCOMPARE(e.ClientTrips()->TripCount(), trips);

    QVERIFY(run.comeBack());
    QCOMPARE(run.exchange.count(ReadR), trips);
    QCOMPARE(c.got['A'].size(), ReadR.size() + 1);
    QCOMPARE(c.got['X'].size(), ReadR.size() + 1);
    const GatewayCounters& g = run.fx.Gateway().Counters;
    QCOMPARE(int(g.ByExchange + g.ByShared), 2);
}

// The port is gone and nothing waits: a client read is not written into nothing but waits
// in the queue, and a second client's identical read shares it. Both are answered once the
// port is open again.
void EngineSharedTest::readWaitsWhileNoPortIsOpen()
{
    EngineOnALostPort run({"Log/Com_LocOut=1"});
    QVERIFY(run.Ready);
    EngineFixture& fx = run.fx;
    TAgentEngine& e = fx.E();
    QCOMPARE(Inside(e).CommState, 0);
    QVERIFY(run.lose());
    Clients& c = run.c;
    QVERIFY(c.send('A', ReadR));
    QVERIFY(c.send('B', ReadR));
    // Every packet the engine sends, written or not, is logged with Com_LocOut.
    QCOMPARE(fx.LogLines().filter(">COM Čtení Skupiny[7]").size(), 0);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(Inside(e).RequestQueue->Count(), 1);
    QCOMPARE(e.ClientTrips()->Memberships(), 2);

    QVERIFY(run.comeBack());
    QCOMPARE(run.exchange.count(ReadR), 1);
    QCOMPARE(c.got['A'].toHex(' '), run.exchange.Last.value(ReadR).toHex(' '));
    QCOMPARE(c.got['B'].toHex(' '), run.exchange.Last.value(ReadR).toHex(' '));
    QCOMPARE(fx.LogLines().filter(">COM Čtení Skupiny[7]").size(), 1);
}

QTEST_MAIN(EngineSharedTest)
#include "test_engine_shared.moc"
