// Answer handlers of the engine: TRAP records, accounting lines, mailbox-write answers and
// what the dispatch caches, with the exchange played on a pseudo-terminal.
#include "EngineTestSeam.h"
#include "EngineFixture.h"
#include "gateway/TcpGateway.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace orvex;
using namespace orvex::test;

namespace {
// Builds a TRAP answer: status 0, a zero byte, the record number, the channel letter, then the
// text. The record number is echoed in byte 2 of the confirmation.
QByteArray trapAnswer(uint8_t record, char letter, const QByteArray& text)
{
    QByteArray a;
    a.append('\0').append('\0').append(char(record)).append(letter).append(text);
    return a;
}
}  // namespace

class EngineAnswersTest : public QObject {
    Q_OBJECT
private slots:
    void trapRecords_data();
    void trapRecords();
    void accountingLines();
    void accountingHoldsAtMost201();
    void accountingLinesKeptWhole_data();
    void accountingLinesKeptWhole();
    void accountingAppendFailuresReported();
    void messagesWrittenAnswer_data();
    void messagesWrittenAnswer();
    void dispatchCachesOnlyWhatItShould();
    void sequenceUsedAgainLeavesNothingStale_data();
    void sequenceUsedAgainLeavesNothingStale();
};

void EngineAnswersTest::trapRecords_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QString>("confirmation");  // hex of the command bytes sent, empty: nothing sent
    QTest::newRow("SMS") << trapAnswer(2, 'Q', "605111222\nPorucha\nLinka 21 nefunguje")
                         << QStringList{"<COM TRAP: SMS to 605111222", ">602 Mail: Porucha to 605111222"}
                         << "01 01 02" + QString(" 00").repeated(251);
    QTest::newRow("fax letter") << trapAnswer(1, 'F', "123\nS\nM") << QStringList{"<COM TRAP: FAX to 123", ">602 Mail: S to 123"}
                                << "01 01 01" + QString(" 00").repeated(251);
    // Without a line feed, both the recipient and the subject come out empty.
    QTest::newRow("no line feed") << trapAnswer(0, 'I', "nothing to split")
                                  << QStringList{"<COM TRAP: Internet to ", ">602 Mail:  to "}
                                  << "01 01 00" + QString(" 00").repeated(251);
    // An unknown letter logs nothing but is still confirmed with its record number.
    QTest::newRow("unknown letter") << trapAnswer(3, 'Y', "a\nb\nc") << QStringList{}
                                    << "01 01 03" + QString(" 00").repeated(251);
    QTest::newRow("empty record") << trapAnswer(1, '\0', "") << QStringList{"<COM Žádný TRAP"} << QString();
    QTest::newRow("read error") << QByteArray("\x03", 1) << QStringList{"<COM Chyba čtení TRAP :3"} << QString();
}

void EngineAnswersTest::trapRecords()
{
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, logged);
    QFETCH(QString, confirmation);
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    // The queue is emptied so that the tick sends only the 'S' query.
    Inside(e).RequestQueue->Clear();
    e.QueueRequest('S', 0, nullptr, 0);
    fx.Tick();
    const auto query = fx.TakeFrames();
    QCOMPARE(query.size(), 1);
    // Byte 0 of each frame is the sequence byte; mid(1) leaves just the request bytes.
    QCOMPARE(query[0].mid(1).toHex(' '), QByteArray("00 01 00"));
    // Only the log lines written after the answer are compared.
    const int before = fx.LogLines().size();
    fx.Answer(uint8_t(query[0][0]), answer);
    QCOMPARE(fx.LogLines().mid(before), logged);
    const auto sent = fx.TakeFrames();
    if (confirmation.isEmpty()) {
        QCOMPARE(sent.size(), 0);
    } else {
        QCOMPARE(sent.size(), 1);
        QCOMPARE(QString::fromLatin1(sent[0].mid(1).toHex(' ')).toUpper(), confirmation.toUpper());
        QVERIFY(!Inside(e).SentList->Peek(uint8_t(sent[0][0])));  // not filed: no answer is awaited
    }
    // Handling the answer, with or without a confirmation, leaves the exchange idle.
    QCOMPARE(Inside(e).CommState, 0);
}

void EngineAnswersTest::accountingLines()
{
    // URInterval applies after a line with data and URIntervalBezDat after an empty one, as the
    // 333 and 111 checks show.
    EngineFixture fx({"Set/ReadUct=1", "Timer/URInterval=111", "Timer/URIntervalBezDat=333"});
    TAgentEngine& e = fx.E();
    // A lone status byte is an empty accounting line: it is logged but neither stored nor counted.
    e.HandleUctLine(reinterpret_cast<const uint8_t*>("\0"), 1);
    QCOMPARE(Inside(e).TimerUR.interval(), 333);
    QVERIFY(fx.LogLines().contains("<COM Prázdný účtovací řádek"));
    QCOMPARE(Inside(e).UctTotal, 0);
    const QByteArray a("\0LINE-A", 7), b("\0LINE-B", 7);
    e.HandleUctLine(reinterpret_cast<const uint8_t*>(a.constData()), int(a.size()));
    QCOMPARE(Inside(e).TimerUR.interval(), 111);
    e.HandleUctLine(reinterpret_cast<const uint8_t*>(b.constData()), int(b.size()));
    QFile f(e.UctFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("LINE-A\r\nLINE-B\r\n"));
    QCOMPARE(*Inside(e).UctLines, (QByteArrayList{"LINE-A", "LINE-B"}));
    QCOMPARE(Inside(e).UctTotal, 2);
    // An append that fails is asked for again; the repeat is written but held only once.
    e.UctFile = "/nonexistent-dir/DATA.NEW";
    const QByteArray c("\0LINE-C", 7);
    e.HandleUctLine(reinterpret_cast<const uint8_t*>(c.constData()), int(c.size()));
    QVERIFY(Inside(e).PbxData->UctReread);
    uint8_t query[4];
    QCOMPARE(Inside(e).PbxData->UctQuery(0, query, 0), 1);
    QCOMPARE(query[0], uint8_t(5));
    e.UctFile = f.fileName();
    // The repeat succeeds and clears the flag; UctLines ends with three entries, so the failed
    // attempt was not held.
    e.HandleUctLine(reinterpret_cast<const uint8_t*>(c.constData()), int(c.size()));
    QVERIFY(!Inside(e).PbxData->UctReread);
    QCOMPARE(*Inside(e).UctLines, (QByteArrayList{"LINE-A", "LINE-B", "LINE-C"}));
    // The earlier readAll left the file at its end, so it is rewound before being read again.
    f.seek(0);
    QCOMPARE(f.readAll(), QByteArray("LINE-A\r\nLINE-B\r\nLINE-C\r\n"));
}

// After 202 lines the oldest is dropped: UctFirst counts the lines dropped, UctTotal counts every
// line, and the list starts at "L1".
void EngineAnswersTest::accountingHoldsAtMost201()
{
    EngineFixture fx;
    TAgentEngine& e = fx.E();
    for (int i = 0; i < 202; ++i) {
        const QByteArray a = QByteArray(1, '\0') + "L" + QByteArray::number(i);
        e.HandleUctLine(reinterpret_cast<const uint8_t*>(a.constData()), int(a.size()));
    }
    QCOMPARE(Inside(e).UctLines->size(), 201);
    QCOMPARE(Inside(e).UctFirst, 1);
    QCOMPARE(Inside(e).UctTotal, 202);
    QCOMPARE(Inside(e).UctLines->first(), QByteArray("L1"));
}

void EngineAnswersTest::accountingLinesKeptWhole_data()
{
    QTest::addColumn<int>("length");
    // The lengths straddle 255 and 256 and reach 2047, an answer of 1+2047 = 2048 bytes, to show
    // that lines are written and held whole.
    for (int n : {1, 200, 255, 256, 300, 2047})
        QTest::newRow(qPrintable(QString("%1 bytes").arg(n))) << n;
}

void EngineAnswersTest::accountingLinesKeptWhole()
{
    QFETCH(int, length);
    EngineFixture fx({"Set/ReadUct=1"});
    TAgentEngine& e = fx.E();
    QByteArray line;
    for (int i = 0; i < length; ++i)
        line.append(char('A' + i % 26));
    const QByteArray answer = QByteArray(1, '\0') + line;
    e.HandleUctLine(reinterpret_cast<const uint8_t*>(answer.constData()), int(answer.size()));
    QFile f(e.UctFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), line + "\r\n");
    QCOMPARE(*Inside(e).UctLines, QByteArrayList{line});
    QCOMPARE(Inside(e).UctTotal, 1);
}

// Only changes of state are logged: the first failure after a success, and the first success after
// a failure. For "+---++-+" that gives failures at steps 1 and 6 and restorations at steps 4 and
// 7.
void EngineAnswersTest::accountingAppendFailuresReported()
{
    EngineFixture fx({"Set/ReadUct=1"});
    TAgentEngine& e = fx.E();
    const QString path = QFileInfo(e.UctFile).absoluteFilePath();
    const QString failed = "!Err Chyba zápisu do souboru účtování " + path;
    const QString restored = "-OK- Obnova zápisu do souboru účtování " + path;
    // + the file is free; - another program holds it locked, as an editor or a backup would.
    const QString steps = "+---++-+";
    int held = -1;
    QByteArray written;
    for (int i = 0; i < steps.size(); ++i) {
        if (steps[i] == '-' && held < 0) {
            // An exclusive flock taken on this separate descriptor makes the engine's append fail
            // until the descriptor is closed.
            held = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644);
            QVERIFY(held >= 0);
            QCOMPARE(::flock(held, LOCK_EX), 0);
        } else if (steps[i] == '+' && held >= 0) {
            ::close(held);
            held = -1;
        }
        const QByteArray line = "L" + QByteArray::number(i);
        const QByteArray answer = QByteArray(1, '\0') + line;
        e.HandleUctLine(reinterpret_cast<const uint8_t*>(answer.constData()), int(answer.size()));
        // A failed append is still asked for again.
        QCOMPARE(Inside(e).PbxData->UctReread, steps[i] == '-');
        // Only lines appended while the file was free are expected in the file.
        if (steps[i] == '+')
            written += line + "\r\n";
    }
    QStringList reports;
    for (const QString& l : fx.LogLines())
        if (l.contains("souboru účtování"))
            reports << (l.startsWith(failed) ? "failed" : l == restored ? "restored" : l);
    QCOMPARE(reports, (QStringList{"failed", "restored", "failed", "restored"}));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), written);
}

void EngineAnswersTest::messagesWrittenAnswer_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("ok") << QStringList{} << QByteArray("\0\x11\0", 3) << QStringList{"<COM Zápis zpráv"};
    // With Com_PureIn=0 a successful write is not logged, but the error row shows that failures
    // are still logged with their status.
    QTest::newRow("ok, pure off") << QStringList{"Log/Com_PureIn=0"} << QByteArray("\0\x11\0", 3) << QStringList{};
    QTest::newRow("error") << QStringList{"Log/Com_PureIn=0"} << QByteArray("\x09", 1) << QStringList{"<COM Chyba zápisu zpráv:9"};
}

void EngineAnswersTest::messagesWrittenAnswer()
{
    QFETCH(QStringList, keys);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, logged);
    EngineFixture fx(keys);
    const int before = fx.LogLines().size();
    fx.E().HandleMessagesWritten(reinterpret_cast<const uint8_t*>(answer.constData()), int(answer.size()));
    QCOMPARE(fx.LogLines().mid(before), logged);
}

void EngineAnswersTest::dispatchCachesOnlyWhatItShould()
{
    EngineFixture fx({"Set/MaxCache=8"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();  // no start request may go out after an answer and change the state
    TResponseCache& cache = fx.Gateway().Cache;
    const uint8_t status[] = {0x00, 0x16, 0x00};
    // 'A' answers are snapshots, not cache entries; client reads are cached even without a client.
    e.RememberSent('A', status, 3, 0);
    e.HandleAnswer(Inside(e).PacketSeq, reinterpret_cast<const uint8_t*>("\0\x16\0\x01\x02"), 5);
    QCOMPARE(cache.CacheCount, 0);
    QCOMPARE(Inside(e).PbxData->LineStatusLen, 5);
    const uint8_t read[] = {0x00, 0x0B, 0x03};
    e.RememberSent('T', read, 3, 999999);
    // State 20 stands for waiting on a client's answer; the matched answer returns it to 0.
    Inside(e).CommState = 20;
    e.HandleAnswer(Inside(e).PacketSeq, reinterpret_cast<const uint8_t*>("\0\x0B\x03\x44"), 4);
    QCOMPARE(Inside(e).CommState, 0);
    QCOMPARE(cache.CacheCount, 1);
    // A frame whose sequence byte matches nothing changes nothing.
    Inside(e).CommState = 1;
    // An unmatched sequence byte leaves CommState at the value set just before.
    e.HandleAnswer(uint8_t(Inside(e).PacketSeq + 7), reinterpret_cast<const uint8_t*>("\0"), 1);
    QCOMPARE(Inside(e).CommState, 1);
}

void EngineAnswersTest::sequenceUsedAgainLeavesNothingStale_data()
{
    QTest::addColumn<QString>("packet");  // what goes out under the client's old sequence byte
    QTest::addColumn<char>("filedKind");  // what is filed under that byte afterwards; 0: nothing
    QTest::newRow("TRAP confirmation") << "confirmation" << char(0);
    QTest::newRow("zeroed counters, as at shutdown") << "unfiled" << char(0);
    QTest::newRow("own request filed for it") << "filed" << 'X';
}

void EngineAnswersTest::sequenceUsedAgainLeavesNothingStale()
{
    QFETCH(QString, packet);
    QFETCH(char, filedKind);
    EngineFixture fx({"Set/MaxCache=8"});
    TAgentEngine& e = fx.E();
    Inside(e).RequestQueue->Clear();
    auto client = fx.ConnectClient();
    QVERIFY(client);
    // The client's read goes out and is never answered; it stays filed under its byte.
    client->write(Hex("00 0B 03"));
    QVERIFY(fx.WaitUntil([&] { return Inside(e).CommState == 20; }));
    // PacketSeq has already moved past the client's frame; subtracting one in uint8_t wraps
    // correctly at 0.
    const uint8_t old = uint8_t(Inside(e).PacketSeq - 1);
    QCOMPARE(Inside(e).SentList->Peek(old)->Kind, 'T');
    // Waiting MaxTick ticks gives up on the read and the engine goes idle.
    fx.Tick(e.MaxTick);
    QCOMPARE(Inside(e).CommState, 0);
    // 255 packets later the sequence byte comes round again.
    if (packet == "confirmation") {
        // The 'S' query takes old-1, so the TRAP confirmation that follows goes out under old.
        Inside(e).PacketSeq = uint8_t(old - 1);
        e.QueueRequest('S', 0, nullptr, 0);
        fx.Tick();
        fx.Answer(uint8_t(old - 1), trapAnswer(2, 'Q', "605111222\nPorucha\nLinka 21"));
    } else if (packet == "unfiled") {
        Inside(e).PacketSeq = old;
        // The counters request is written straight to the port with SendToPbx, not through the
        // request queue.
        uint8_t zeroed[TAgentEngine::WorkBufferSize];
        e.SendToPbx(">COM", "Nulování obsahu schránek", zeroed, Inside(e).PbxData->MessagesRequest(zeroed));
    } else {
        Inside(e).PacketSeq = old;
        e.QueueRequest('X', 0, nullptr, 0);
        fx.Tick();
    }
    const auto frames = fx.TakeFrames();
    QVERIFY(!frames.isEmpty());
    // Whichever case ran, the last frame sent used the client's old sequence byte.
    QCOMPARE(uint8_t(frames.last()[0]), old);
    const TRequestItem* filed = Inside(e).SentList->Peek(old);
    const char kindFiled = filed ? filed->Kind : char(0);
    // The exchange's answer under that byte reaches neither the client nor the cache.
    fx.Answer(old, Hex("00 01 02"));
    QCOMPARE(EngineFixture::Receive(*client, 200).toHex(' '), QByteArray());
    const uint8_t read[] = {0x00, 0x0B, 0x03};
    // -1 means that no cache entry exists for the client's read.
    QCOMPARE(fx.Gateway().Cache.CacheFind(read, 3, false, fx.Clock), -1);
    QCOMPARE(kindFiled, filedKind);
}

QTEST_MAIN(EngineAnswersTest)
#include "test_engine_answers.moc"
