// TCP client programs reach the exchange through the real agent and the real simulator.
#include "Bytes.h"
#include "Processes.h"
#include "TcpClient.h"
#include "link/FrameCodec.h"

#include <QSet>
#include <QTest>
#include <memory>
#include <vector>

using namespace orvex::test;

namespace {

// The simulator's answer to the last frame it received with these command bytes, without the sequence byte.
QByteArray lastAnswerTo(const Simulator& sim, const QString& commandHex)
{
    const QStringList lines = sim.Lines();
    for (int i = lines.size() - 1; i >= 0; --i) {
        if (!lines[i].startsWith("RX ") || lines[i].mid(6) != commandHex)
            continue;
        const QString seq = lines[i].mid(3, 2);
        for (int j = i + 1; j < lines.size(); ++j)
            if (lines[j].startsWith("TX " + seq))
                return QByteArray::fromHex(lines[j].mid(6).toLatin1().replace(' ', ""));
        return {};
    }
    return {};
}

// One RX or TX line of a simulator started with --stamp.
struct Stamped {
    QString direction;  // "RX" or "TX"
    QString payload;    // "05 00 0B 01"
    double ms = 0;
};

QList<Stamped> stampedFrames(const Simulator& sim, int from)
{
    static const QRegularExpression form("^(RX|TX) (.*) @([0-9.]+)$");
    QList<Stamped> out;
    const QStringList lines = sim.Lines();
    for (int i = from; i < lines.size(); ++i)
        if (const QRegularExpressionMatch m = form.match(lines[i]); m.hasMatch())
            out.append({m.captured(1), m.captured(2), m.captured(3).toDouble()});
    return out;
}

// How long a frame with this payload (sequence byte first) takes at 19200 baud, 10 bits a byte.
double wireMs19200(const QString& payloadHex)
{
    const QByteArray p = QByteArray::fromHex(payloadHex.toLatin1().replace(' ', ""));
    uint8_t out[orvex::MaxEncodedFrameSize(4096)];
    const size_t n = orvex::EncodeFrame(uint8_t(p[0]), reinterpret_cast<const uint8_t*>(p.constData()) + 1,
                                        int(p.size() - 1), out);
    return double(n) * 10 * 1000 / 19200;
}

// The frames with these commands, in this order, each answered before the next went out, and
// each sent right after the answer before it (well within the tick of a second); frames of
// other commands (the agent's own polls) may come between. The line's pace holds each answer
// back for the wire time of both frames.
void backToBack(const QList<Stamped>& all, const QStringList& commands)
{
    QList<Stamped> f;
    for (const Stamped& s : all) {
        // A request of the list, or the answer (same sequence byte) to the one before it.
        const bool waiting = f.size() % 2 == 1;
        if (s.direction == "RX" ? commands.contains(s.payload.mid(3)) : waiting && s.payload.left(2) == f.last().payload.left(2))
            f.append(s);
    }
    QCOMPARE(f.size(), 2 * commands.size());
    for (qsizetype i = 0; i < commands.size(); ++i) {
        const Stamped& rx = f[2 * i];
        const Stamped& tx = f[2 * i + 1];
        QCOMPARE(rx.direction, QString("RX"));
        QCOMPARE(rx.payload.mid(3), commands[i]);
        QCOMPARE(tx.direction, QString("TX"));
        const double wire = wireMs19200(rx.payload) + wireMs19200(tx.payload);
        QVERIFY2(tx.ms - rx.ms >= wire - 0.5, qPrintable(QString("%1 ms < %2 ms").arg(tx.ms - rx.ms).arg(wire)));
        if (i > 0) {
            const double gap = rx.ms - f[2 * i - 1].ms;
            QVERIFY2(gap >= 0 && gap < 300,
                     qPrintable(QString("%1 went out %2 ms after the answer before it").arg(commands[i]).arg(gap)));
        }
    }
}

struct Setup : AgentOnSimulator {
    bool start(const QStringList& keys = {}, const QStringList& simArgs = {})
    {
        return AgentOnSimulator::start(QStringList{"Log/TCP/IP_Out=1", "Log/Com_Out=1", "Timer/ANTimeOut=1",
                                                   "Timer/ANInterval=100", "Timer/MaxTick=25"}
                                           + keys,
                                       simArgs);
    }
    // The simulator's answer to these command bytes, once its output has been read.
    QByteArray simAnswer(const QString& commandHex)
    {
        QByteArray a;
        for (int i = 0; i < 100 && (a = lastAnswerTo(sim, commandHex)).isEmpty(); ++i)
            sim.Pump(20);
        return a;
    }
};
}  // namespace

class GatewayE2E : public QObject {
    Q_OBJECT
private slots:
    void readForwardedThenServedFromCache();
    void lineStatusSnapshotAndPollTimeout();
    void disconnectedClientAnswerIsStillCached();
    void answerForAGoneClientReachesNoLaterOne();
    void queuedRequestsOfOneClientReplaceEachOther();
    void queuedRequestsGoOutBackToBackOnAPacedLine();
    void writesAreNeverCached();
    void badClientsDoNotHurtOthers();
    void commandLineClientDescribesTheAnswer();
};

void GatewayE2E::readForwardedThenServedFromCache()
{
    Setup s;
    QVERIFY(s.start());
    TcpClient a;
    QVERIFY(a.Connect(s.port));
    const QByteArray answer = a.Ask(Hex("00 0B 03"));
    QVERIFY(!answer.isEmpty());
    QCOMPARE(answer, s.simAnswer("00 0B 03"));
    QVERIFY(s.agent.WaitForMatch(QRegularExpression("<IP:127\\.0\\.0\\.1:\\d+ Čtení Skupiny\\[3\\]$")) >= 0);
    QVERIFY(s.agent.WaitForMatch(QRegularExpression(">IP:127\\.0\\.0\\.1:\\d+ Skupiny\\[3\\]$")) >= 0);

    const int mark = s.sim.Lines().size();
    TcpClient b;
    QVERIFY(b.Connect(s.port));
    QCOMPARE(b.Ask(Hex("00 0B 03")), answer);
    QCOMPARE(b.Ask(Hex("00 0B")), answer);  // two bytes match the stored three-byte request
    s.sim.Pump(200);
    QCOMPARE(s.sim.CountReceived("00 0B 03", mark) + s.sim.CountReceived("00 0B", mark), 0);
    QVERIFY(s.agent.Count("<CCH Čtení Skupiny[3]") >= 2);
}

void GatewayE2E::lineStatusSnapshotAndPollTimeout()
{
    Setup s;
    QVERIFY(s.start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    // No snapshot yet: forwarded to the exchange; the line-status poll starts.
    const QByteArray first = c.Ask(Hex("00 16 05"));
    QVERIFY(first.startsWith(Hex("00 16")));
    QVERIFY(s.sim.WaitFor("RX", 3000) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(s.sim.CountReceived("00 16 00") >= 2, 3000);
    // A request right after a poll answer is served from the snapshot (record 0 for any index).
    const int mark = s.sim.Lines().size();
    const int seen = s.agent.Count("<CCH Stav linek");
    for (int i = 0; i < 40 && s.agent.Count("<CCH Stav linek") == seen; ++i) {
        const QByteArray a = c.Ask(Hex("00 16 05"));
        QVERIFY(a.startsWith(Hex("00 16 00")) || a.startsWith(Hex("00 16 05")));
        s.agent.Pump(30);
    }
    QVERIFY(s.agent.Count("<CCH Stav linek") > seen);
    // ANTimeOut 1 s after the last request the poll stops.
    s.agent.Pump(1600);
    const int quiet = s.sim.Lines().size();
    s.agent.Pump(700);
    QCOMPARE(s.sim.CountReceived("00 16 00", quiet), 0);
    QVERIFY(s.sim.CountReceived("00 16 00", mark) > 0);
}

void GatewayE2E::disconnectedClientAnswerIsStillCached()
{
    Setup s;
    QVERIFY(s.start());
    QVERIFY(s.sim.Command("delay 300"));
    {
        TcpClient gone;
        QVERIFY(gone.Connect(s.port));
        gone.Send(Hex("00 0C 01"));
        gone.Close();
    }
    // The answer arrives after the client has gone; it is still cached.
    QVERIFY(!s.simAnswer("00 0C 01").isEmpty());
    s.agent.Pump(300);
    QVERIFY(s.sim.Command("delay 0"));
    const int mark = s.sim.Lines().size();
    TcpClient next;
    QVERIFY(next.Connect(s.port));
    const QByteArray a = next.Ask(Hex("00 0C 01"));
    QCOMPARE(a, s.simAnswer("00 0C 01"));
    QCOMPARE(s.sim.CountReceived("00 0C 01", mark), 0);
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
}

void GatewayE2E::answerForAGoneClientReachesNoLaterOne()
{
    Setup s;
    QVERIFY(s.start());
    QVERIFY(s.sim.Command("delay 800"));  // the later client is connected well before the answer comes
    int misrouted = 0;
    for (int i = 1; i <= 10; ++i) {
        const QByteArray ask = Hex("00 0C") + char(i);  // a record of its own each time: nothing from the cache
        const int from = s.agent.Lines().size();
        {
            TcpClient gone;
            QVERIFY(gone.Connect(s.port));
            gone.Send(ask);
            QVERIFY(s.agent.WaitFor(QString("Čtení Čísla služeb[%1]").arg(i), 5000, from) >= 0);
            gone.Close();
        }
        // The agent closes its end; Linux hands the same descriptor to the next connection.
        s.agent.Pump(50);
        TcpClient next;
        QVERIFY(next.Connect(s.port));
        QVERIFY(!s.simAnswer(QString::fromLatin1(ask.toHex(' ').toUpper())).isEmpty());
        if (!next.Receive(400).isEmpty())
            ++misrouted;
        // The later client is served as itself: the accounting service answers it at once.
        QCOMPARE(next.Ask(QByteArray(1, '\x04')), QByteArray(1, '\0'));
        next.Close();
        s.agent.Pump(50);
    }
    QCOMPARE(misrouted, 0);
    // Every connection shows a number of its own in the log.
    QStringList tags;
    const QRegularExpression tag("^<IP:(\\S+) ");
    for (const QString& line : s.agent.Entries())
        if (const auto m = tag.match(line); m.hasMatch())
            tags << m.captured(1);
    QCOMPARE(tags.size(), 20);
    QCOMPARE(QSet<QString>(tags.begin(), tags.end()).size(), 20);
    QVERIFY(s.agent.Terminate());
}

void GatewayE2E::queuedRequestsOfOneClientReplaceEachOther()
{
    Setup s;
    QVERIFY(s.start({"Timer/MaxTick=150"}));  // the engine waits 3 s: long enough on a loaded machine
    QVERIFY(s.sim.Command("delay 1500"));  // the window in which the second packet must replace the first
    TcpClient a, b;
    QVERIFY(a.Connect(s.port));
    QVERIFY(b.Connect(s.port));
    // Each packet must reach the agent as a read event of its own before the next is sent.
    const auto sendAndWaitForAgent = [&s](TcpClient& c, const char* bytes, const char* described) {
        const int from = s.agent.Lines().size();
        c.Send(Hex(bytes));
        return s.agent.WaitFor(described, 5000, from) >= 0;
    };
    QVERIFY(sendAndWaitForAgent(a, "00 14 01", "Čtení COProvoz[1]"));  // goes out at once; the engine then waits
    QTRY_VERIFY_WITH_TIMEOUT(s.sim.CountReceived("00 14 01") == 1, 3000);
    QVERIFY(sendAndWaitForAgent(b, "00 15 01", "Čtení Blok služeb[1]"));
    QVERIFY(sendAndWaitForAgent(b, "00 15 02", "Čtení Blok služeb[2]"));  // replaces the waiting 00 15 01
    QVERIFY(!a.Receive(3000).isEmpty());
    const QByteArray bAnswer = b.Receive(3000);
    QVERIFY2(bAnswer.startsWith(Hex("00 15 02")), bAnswer.toHex(' ').constData());
    s.sim.Pump(300);
    QCOMPARE(s.sim.CountReceived("00 15 01"), 0);
    QCOMPARE(s.sim.CountReceived("00 15 02"), 1);
}

void GatewayE2E::queuedRequestsGoOutBackToBackOnAPacedLine()
{
    // A tick of a whole second: a request that waited for it would come a second late.
    Setup s;
    QVERIFY(s.start({"Timer/Interval=1000", "Timer/MaxTick=10"}, {"--pace", "--baud", "19200", "--stamp"}));
    constexpr int clients = 5;
    std::vector<std::unique_ptr<TcpClient>> c;
    for (int i = 0; i < clients; ++i) {
        c.push_back(std::make_unique<TcpClient>());
        QVERIFY(c.back()->Connect(s.port));
    }
    // The first read goes out at once and its answer is held back until the others have
    // queued up behind it, each reaching the agent before the next is sent.
    QVERIFY(s.sim.Command("delay 2000"));
    const int mark = s.sim.Lines().size();
    for (int i = 0; i < clients; ++i) {
        const int from = s.agent.Lines().size();
        c[size_t(i)]->Send(QByteArray::fromHex("000B") + char(0x20 + i));
        QVERIFY(s.agent.WaitFor(QString("Čtení Skupiny[%1]").arg(0x20 + i), 5000, from) >= 0);
        if (i == 0)
            QTRY_VERIFY_WITH_TIMEOUT(s.sim.Received(mark).size() == 1, 3000);
    }
    QVERIFY(s.sim.Command("delay 0"));
    for (int i = 0; i < clients; ++i) {
        const QByteArray a = c[size_t(i)]->Receive(5000, 20);
        QVERIFY2(a.startsWith(QByteArray::fromHex("000B") + char(0x20 + i)), a.toHex(' ').constData());
    }
    s.sim.Pump(100);

    // On the line: each read right after the answer before it, in the order they were queued.
    QStringList reads;
    for (int i = 0; i < clients; ++i)
        reads << QString("00 0B %1").arg(0x20 + i, 2, 16, QChar('0')).toUpper();
    backToBack(stampedFrames(s.sim, mark), reads);
    if (QTest::currentTestFailed())
        return;
    // The start-up requests did the same, the first at the first tick.
    backToBack(stampedFrames(s.sim, 0), {"0D", "02", "00 0E 00"});
}

void GatewayE2E::writesAreNeverCached()
{
    Setup s;
    QVERIFY(s.start());
    TcpClient c;
    QVERIFY(c.Connect(s.port));
    QVERIFY(!c.Ask(Hex("01 0B 07 11 22")).isEmpty());
    QVERIFY(!c.Ask(Hex("01 0B 07 11 22")).isEmpty());
    QCOMPARE(s.sim.CountReceived("01 0B 07 11 22"), 2);
}

void GatewayE2E::badClientsDoNotHurtOthers()
{
    Setup s;
    QVERIFY(s.start());
    {
        TcpClient garbage;
        QVERIFY(garbage.Connect(s.port));
        QByteArray junk(64 * 1024, '\0');
        for (int i = 0; i < junk.size(); ++i)
            junk[i] = char((i * 7919) & 0xFF);
        garbage.Send(junk);
        TcpClient quick;
        QVERIFY(quick.Connect(s.port));
        quick.Close();
        TcpClient neverReads;
        QVERIFY(neverReads.Connect(s.port));
        neverReads.Send(Hex("00 0B 04"));
        std::vector<std::unique_ptr<QTcpSocket>> flood;
        for (int i = 0; i < 200; ++i) {
            flood.push_back(std::make_unique<QTcpSocket>());
            flood.back()->connectToHost("127.0.0.1", s.port);
        }
        for (auto& f : flood)
            f->waitForConnected(2000);
        s.agent.Pump(500);
        for (auto& f : flood)
            f->abort();
        s.agent.Pump(300);
    }
    QVERIFY(s.agent.Count("!Err Příliš dlouhý požadavek") >= 1);
    TcpClient good;
    QVERIFY(good.Connect(s.port));
    const QByteArray a = good.Ask(Hex("00 0B 05"), 5000);
    QVERIFY(a.startsWith(Hex("00 0B 05")));
    QCOMPARE(s.agent.Process().state(), QProcess::Running);
    QVERIFY(s.agent.Terminate());
}

void GatewayE2E::commandLineClientDescribesTheAnswer()
{
    Setup s;
    QVERIFY(s.start());
    QProcess client;
    client.start(ORVEX_BIN_DIR "/orvex-client", {"--port", QString::number(s.port), "00", "0B", "03"});
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitCode(), 0);
    const QString out = QString::fromUtf8(client.readAllStandardOutput());
    const QString answer = QString::fromLatin1(s.simAnswer("00 0B 03").toHex(' ').toUpper());
    QVERIFY2(out.contains("request: 00 0B 03  (Čtení Skupiny[3])"), qPrintable(out));
    QVERIFY2(out.contains("answer:  " + answer + "  (Skupiny[3])"), qPrintable(out));
}

QTEST_GUILESS_MAIN(GatewayE2E)
#include "test_gateway.moc"
