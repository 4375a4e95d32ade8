// The command set: request bytes, answer parsing, the line table and the accounting file.
#include "Bytes.h"
#include "base/Clock.h"
#include "link/Data.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>

using namespace orvex;
using orvex::test::bytes;
using orvex::test::u8;

namespace {


// Returns a writable pointer into the array's own storage, so builders and parsers work directly
// on the test buffer and any stray write shows up in it.
uint8_t* u8(QByteArray& b) { return reinterpret_cast<uint8_t*>(b.data()); }

// A line-number answer: status 0, structure 14, record 0, then four digit codes per line.
QByteArray lineAnswer(const QList<QByteArray>& codes)
{
    // Status 0, structure 0x0E and record 0 form the three-byte header that LineNumbers accepts
    // before the four-byte entries.
    QByteArray a = bytes({0x00, 0x0E, 0x00});
    for (const QByteArray& c : codes)
        a += c.leftJustified(4, '\0', true);
    return a;
}

// Reads only the first LineCount slots, and reads each Number up to its first zero byte, so
// entries left over from an earlier, longer answer never appear.
QList<QByteArray> numbers(const TData& d)
{
    QList<QByteArray> list;
    for (int i = 0; i < d.LineCount; ++i)
        list.append(QByteArray(d.Lines[i].Number));
    return list;
}

// Uses the byte order that MessagesRequest sends per line: line "21" set with (2,1,3,0) comes out
// as 2,3,1,0 in messagesRequestWithThreeLines.
QByteArray counters(const TLineEntry& e) { return bytes({e.Other, e.Voice, e.Fax, e.Fourth}); }

// A failed open yields "<missing>" instead of empty bytes, so a file that was never created cannot
// match an expected empty file.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

class TestData : public QObject {
    Q_OBJECT
private slots:
    // Clears the clock function that snapshots installs, so its fixed time does not leak into
    // later tests.
    void cleanup() { SetClock({}); }

    // Each row names a request and the exact bytes that mode 0 must build; "U again" shows that a
    // pending reread turns the accounting query byte from 0x04 into 0x05.
    void builders_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("A") << "A" << bytes({0x00, 0x16, 0x00});
        QTest::newRow("C") << "C" << bytes({0x0D});
        QTest::newRow("I") << "I" << bytes({0x02});
        QTest::newRow("S first") << "S" << bytes({0x00, 0x01, 0x00});
        QTest::newRow("U") << "U" << bytes({0x04});
        QTest::newRow("U after failed append") << "U again" << bytes({0x05});
        QTest::newRow("V") << "V" << bytes({0x00, 0x0E, 0x00});
        QTest::newRow("X") << "X" << bytes({0x0E});
        QTest::newRow("M without lines") << "M" << bytes({0x01, 0x11, 0x00});
        // The confirmation is 254 bytes: 01 01, the record number being confirmed, then 251 zero
        // bytes.
        QTest::newRow("TRAP confirmation") << "confirm 7" << bytes({0x01, 0x01, 0x07}) + QByteArray(251, '\0');
    }
    void builders()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, expected);
        TData d;
        // Filled with the 0x5A marker and longer than the largest 254-byte request, so the byte
        // just after each request can be checked for an overrun.
        QByteArray buf(300, '\x5A');
        uint8_t* b = u8(buf);
        // Starting at -1 makes an unhandled kind fail the size comparison instead of passing with
        // zero bytes.
        int n = -1;
        // Mode 0 with length 0 asks each method to build its request into b; mode 1, used in the
        // other tests, hands it an answer to take.
        if (kind == "A") n = d.LineStatus(0, b, 0);
        else if (kind == "C") n = d.Compatibility(0, b, 0);
        else if (kind == "I") n = d.Info(0, b, 0);
        else if (kind == "S") n = d.TrapQuery(0, b, 0);
        else if (kind == "U") n = d.UctQuery(0, b, 0);
        else if (kind == "U again") { d.UctReread = true; n = d.UctQuery(0, b, 0); }
        else if (kind == "V") n = d.LineNumbers(0, b, 0);
        else if (kind == "X") n = d.SwitchStatus(0, b, 0);
        else if (kind == "M") n = d.MessagesRequest(b);
        else if (kind == "confirm 7") n = TData::TrapConfirm(b, 7);
        QCOMPARE(n, int(expected.size()));
        QCOMPARE(buf.left(n), expected);
        QCOMPARE(buf.at(n), '\x5A');  // nothing written beyond the request
    }

    // Modes other than 0 and 1 must return 0, leave the buffer untouched and store nothing.
    void otherModesDoNothing()
    {
        TData d;
        // The buffer starts like a valid line-number answer with one entry, so a mode that wrongly
        // parsed it would raise LineCount.
        QByteArray buf = bytes({0x00, 0x0E, 0x00, 1, 2, 3, 4, 0x00, 0x16});
        const QByteArray before = buf;
        for (int mode : {-1, 2, 7}) {
            QCOMPARE(d.LineStatus(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.Compatibility(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.Info(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.TrapQuery(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.UctQuery(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.LineNumbers(mode, u8(buf), int(buf.size())), 0);
            QCOMPARE(d.SwitchStatus(mode, u8(buf), int(buf.size())), 0);
        }
        QCOMPARE(buf, before);
        QCOMPARE(int(d.LineCount), 0);
        QCOMPARE(d.LineStatusLen, 0);
        QCOMPARE(d.SwitchLen, 0);
        QCOMPARE(d.TrapRecord, uint8_t(0));
    }

    // Each mode-0 query puts the current record number in byte 2 and then advances it, wrapping
    // after 3.
    void trapRecordsCycle()
    {
        TData d;
        uint8_t buf[3];
        QList<int> seen;
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(d.TrapQuery(0, buf, 0), 3);
            seen.append(buf[2]);
            // Taking an answer does not move the counter.
            QCOMPARE(d.TrapQuery(1, buf, 3), 0);
        }
        QCOMPARE(seen, (QList<int>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
    }

    void messagesRequestWithThreeLines()
    {
        TData d;
        // The codes {3,10,1} decode to "301", because code 10 stands for the digit 0.
        QByteArray answer = lineAnswer({bytes({2, 1}), bytes({2, 2}), bytes({3, 10, 1})});
        QCOMPARE(d.LineNumbers(1, u8(answer), int(answer.size())), 0);
        QCOMPARE(numbers(d), (QList<QByteArray>{"21", "22", "301"}));
        d.SetLineCounters("21", 2, 1, 3, 0);
        d.SetLineCounters("22", 4, 5, 6, 7);
        d.SetLineCounters("301", 0, 0, 9, 0);
        // Sized for the largest possible request: three header bytes plus four counter bytes for
        // each of MaxLines lines.
        uint8_t buf[3 + 4 * MaxLines];
        // The length is 3 + 4 × 3 lines = 15; the lines are sent in table order, each as other,
        // voice, fax, fourth.
        QCOMPARE(d.MessagesRequest(buf), 15);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(buf), 15),
                 bytes({0x01, 0x11, 0x00, 2, 3, 1, 0, 4, 6, 5, 7, 0, 9, 0, 0}));
    }

    void lineCounters()
    {
        TData d;
        QByteArray answer = lineAnswer({bytes({1, 2}), bytes({1, 2, 3})});
        d.LineNumbers(1, u8(answer), int(answer.size()));

        d.SetLineCounters("12", 2, 1, 3, 0);  // other, fax, voice, fourth
        QCOMPARE(counters(d.Lines[0]), bytes({2, 3, 1, 0}));  // other, voice, fax, fourth
        QCOMPARE(counters(d.Lines[1]), bytes({0, 0, 0, 0}));

        // Add takes its arguments in the same order as Set: other 2+250=252, fax 1+1=2, voice
        // 3+10=13, fourth 0+255=255.
        d.AddLineCounters("12", 250, 1, 10, 255);
        QCOMPARE(counters(d.Lines[0]), bytes({252, 13, 2, 255}));
        // The counters are single bytes: other 252+10=262 wraps to 6, and fourth 255+2=257 wraps
        // to 1.
        d.AddLineCounters("12", 10, 0, 0, 2);
        QCOMPARE(counters(d.Lines[0]), bytes({6, 13, 2, 1}));  // modulo 256

        // Only an exact number matches; unknown numbers change nothing.
        for (const QByteArray& other : {QByteArray("1"), QByteArray("1234"), QByteArray("12 "), QByteArray()}) {
            d.SetLineCounters(other, 9, 9, 9, 9);
            d.AddLineCounters(other, 9, 9, 9, 9);
        }
        QCOMPARE(counters(d.Lines[0]), bytes({6, 13, 2, 1}));
        QCOMPARE(counters(d.Lines[1]), bytes({0, 0, 0, 0}));
        // FindLine returns the slot index of an exact match and 255 when no current line matches.
        QCOMPARE(int(d.FindLine("123")), 1);
        QCOMPARE(int(d.FindLine("1")), 255);

        d.SetLineCounters("123", 1, 1, 1, 1);
        // Clearing zeroes the counters of every current line, not only those set by name.
        d.ClearLineCounters();
        QCOMPARE(counters(d.Lines[0]), bytes({0, 0, 0, 0}));
        QCOMPARE(counters(d.Lines[1]), bytes({0, 0, 0, 0}));
    }

    void lineNumbers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QList<QByteArray>>("expected");
        // Entry {19,11,12,10} decodes to "D*#0" (19 is D, 11 is *, 12 is #, 10 is 0); with the
        // header the answer is 3+4+4 = 11 bytes.
        QTest::newRow("length 11: two lines") << lineAnswer({bytes({1, 2}), bytes({19, 11, 12, 10})})
                                              << QList<QByteArray>{"12", "D*#0"};
        // Three header bytes plus two leftover bytes do not make a whole four-byte entry, so no
        // line results.
        QTest::newRow("length 5: none") << bytes({0, 14, 0, 1, 2}) << QList<QByteArray>{};
        QTest::newRow("length 3: none") << bytes({0, 14, 0}) << QList<QByteArray>{};
        QTest::newRow("length 2: none") << bytes({0, 14}) << QList<QByteArray>{};
        QTest::newRow("status only: none") << bytes({0}) << QList<QByteArray>{};
        // The answer is 3+4+3 = 10 bytes; the last three bytes cannot fill an entry and are
        // dropped.
        QTest::newRow("partial last entry ignored") << lineAnswer({bytes({5})}) + bytes({6, 6, 6})
                                                    << QList<QByteArray>{"5"};
        // A number that begins with code 20 still occupies a slot, with an empty number.
        QTest::newRow("code 20 ends the number") << lineAnswer({bytes({1, 20, 3, 4}), bytes({20, 1})})
                                                 << QList<QByteArray>{"1", ""};
        QTest::newRow("codes above 20 end the number") << lineAnswer({bytes({2, 21, 3}), bytes({255})})
                                                       << QList<QByteArray>{"2", ""};
        QList<QByteArray> codes, first56;
        // i/10 gives the first code 1..6 and i%10+1 the second code 1..10, and 10 decodes as '0';
        // for example, i=9 gives {1,10}, which is "10".
        for (int i = 0; i < 60; ++i) {
            codes.append(bytes({1 + i / 10, 1 + i % 10}));
            first56.append(QByteArray::number(1 + i / 10) + (i % 10 == 9 ? QByteArray("0") : QByteArray::number(1 + i % 10)));
        }
        // Only the first MaxLines entries of the 60 are expected to be kept.
        first56.resize(MaxLines);
        QTest::newRow("60 numbers keep the first 56") << lineAnswer(codes) << first56;
        QList<QByteArray> many;
        // 511 entries make 3 + 2044 = 2047 bytes, so left(2048) keeps them all; a full entry of
        // four valid codes gives a four-character number.
        for (int i = 0; i < 511; ++i)
            many.append(bytes({19, 19, 19, 19}));
        QTest::newRow("511 numbers") << lineAnswer(many).left(2048) << QList<QByteArray>(MaxLines, "DDDD");
    }
    void lineNumbers()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QList<QByteArray>, expected);
        TData d;
        // A three-line table is loaded first, so each row proves that the old list is replaced.
        // Even the status-only and two-byte rows expect an empty list, while
        // lineNumbersIgnoredAnswers shows that an error status or no bytes keeps it.
        QByteArray before = lineAnswer({bytes({9, 9}), bytes({8}), bytes({7})});
        d.LineNumbers(1, u8(before), int(before.size()));
        QCOMPARE(d.LineNumbers(1, u8(answer), int(answer.size())), 0);
        QCOMPARE(numbers(d), expected);
    }

    void lineNumbersIgnoredAnswers_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("error status") << bytes({0x03, 0x0E, 0x00, 1, 2, 3, 4});
        QTest::newRow("no bytes") << QByteArray();
    }
    void lineNumbersIgnoredAnswers()
    {
        QFETCH(QByteArray, answer);
        TData d;
        QByteArray first = lineAnswer({bytes({4, 4}), bytes({5, 5})});
        d.LineNumbers(1, u8(first), int(first.size()));
        d.SetLineCounters("55", 1, 2, 3, 4);
        // An empty answer is passed as a null pointer with length 0, which the method must accept
        // without touching the table.
        QCOMPARE(d.LineNumbers(1, answer.isEmpty() ? nullptr : u8(answer), int(answer.size())), 0);
        QCOMPARE(numbers(d), (QList<QByteArray>{"44", "55"}));
        // The counters of "55", set as (1,2,3,4) in other, fax, voice, fourth order, read back
        // unchanged as 1,3,2,4.
        QCOMPARE(counters(d.Lines[1]), bytes({1, 3, 2, 4}));
    }

    // Counters belong to a slot, not to a number: after a shorter answer, "7" and "8" carry the
    // counters that "1" and "2" had.
    void shorterAnswerKeepsCountersByPosition()
    {
        TData d;
        QByteArray first = lineAnswer({bytes({1}), bytes({2}), bytes({3})});
        d.LineNumbers(1, u8(first), int(first.size()));
        d.SetLineCounters("1", 1, 1, 1, 0);
        d.SetLineCounters("2", 2, 2, 2, 0);
        d.SetLineCounters("3", 3, 3, 3, 0);
        QByteArray second = lineAnswer({bytes({7}), bytes({8})});
        d.LineNumbers(1, u8(second), int(second.size()));
        QCOMPARE(numbers(d), (QList<QByteArray>{"7", "8"}));
        QCOMPARE(counters(d.Lines[0]), bytes({1, 1, 1, 0}));
        QCOMPARE(counters(d.Lines[1]), bytes({2, 2, 2, 0}));
        QCOMPARE(int(d.FindLine("3")), 255);  // no longer valid
        uint8_t buf[3 + 4 * MaxLines];
        // 3 + 4 × 2 = 11 bytes: only the two current lines go into the request, even though a
        // third slot still holds data.
        QCOMPARE(d.MessagesRequest(buf), 11);
    }

    // Codes 1..9 are digits, 10 is '0', 11 is '*', 12 is '#' and 13..19 are the letters F, P, S,
    // A, B, C, D. Code 0 or any code from 20 upward ends the text, and n caps how many codes are
    // read.
    void decodeDigits_data()
    {
        QTest::addColumn<QByteArray>("codes");
        QTest::addColumn<int>("n");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("123 then end") << bytes({1, 2, 3, 0, 5}) << 5 << QByteArray("123");
        QTest::newRow("0 * #") << bytes({10, 11, 12}) << 3 << QByteArray("0*#");
        QTest::newRow("letters") << bytes({13, 14, 15, 16, 17, 18, 19}) << 7 << QByteArray("FPSABCD");
        QTest::newRow("count limits") << bytes({4, 5, 6, 7, 8, 9}) << 4 << QByteArray("4567");
        QTest::newRow("n 0") << bytes({1}) << 0 << QByteArray();
        QTest::newRow("code 20 ends") << bytes({9, 20, 9}) << 3 << QByteArray("9");
        QTest::newRow("code 200 ends") << bytes({9, 200, 9}) << 3 << QByteArray("9");
    }
    void decodeDigits()
    {
        QFETCH(QByteArray, codes);
        QFETCH(int, n);
        QFETCH(QByteArray, text);
        QCOMPARE(TData::DecodeDigits(reinterpret_cast<const uint8_t*>(codes.constData()), n), text);
    }

    // Success returns 128 and copies at most 16 bytes after the status. An error status is
    // returned as the result, and no bytes at all gives 255. Both failure cases leave CompatData
    // as it was.
    void compatibility_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("stored");
        // Matches the 0x77 fill that compatibility() writes first, so bytes that were not
        // overwritten show as 0x77.
        const QByteArray old(16, '\x77');
        QByteArray thirty;
        for (int i = 1; i <= 30; ++i)
            thirty.append(char(i));
        QTest::newRow("30 bytes store 16") << bytes({0}) + thirty << 128 << thirty.left(16);
        // Three data bytes overwrite only the first three slots; the other 13 keep 0x77.
        QTest::newRow("3 bytes store 3") << bytes({0, 1, 2, 3}) << 128 << bytes({1, 2, 3}) + old.mid(3);
        QTest::newRow("status only") << bytes({0}) << 128 << old;
        QTest::newRow("error status") << bytes({6, 1, 2, 3}) << 6 << old;
        QTest::newRow("no bytes") << QByteArray() << 255 << old;
    }
    void compatibility()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, result);
        QFETCH(QByteArray, stored);
        TData d;
        std::memset(d.CompatData, 0x77, sizeof d.CompatData);
        // InfoData is preset as well, to prove that Compatibility never writes it.
        std::memset(d.InfoData, 0x66, sizeof d.InfoData);
        QCOMPARE(d.Compatibility(1, answer.isEmpty() ? nullptr : u8(answer), int(answer.size())), result);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.CompatData), 16), stored);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.InfoData), 7), QByteArray(7, '\x66'));
    }

    // Info's result depends on CompatData[4] and CompatData[5] from an earlier compatibility
    // answer: (1,0) gives 128, (1,2) gives 131, and the other cases shown give 130.
    void infoVerdicts_data()
    {
        QTest::addColumn<int>("byte4");
        QTest::addColumn<int>("byte5");
        QTest::addColumn<int>("result");
        QTest::newRow("4 is 1, 5 is 0") << 1 << 0 << 128;
        QTest::newRow("4 is 1, 5 is 2") << 1 << 2 << 131;
        QTest::newRow("4 is 0") << 0 << 0 << 130;
        QTest::newRow("4 is 2, 5 is 2") << 2 << 2 << 130;
    }
    void infoVerdicts()
    {
        QFETCH(int, byte4);
        QFETCH(int, byte5);
        QFETCH(int, result);
        TData d;
        // The leading status byte is not stored, so byte4 and byte5 land in CompatData[4] and
        // CompatData[5].
        QByteArray compat = bytes({0, 0, 0, 0, 0, byte4, byte5});
        QCOMPARE(d.Compatibility(1, u8(compat), int(compat.size())), 128);
        QByteArray info = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        QCOMPARE(d.Info(1, u8(info), int(info.size())), result);
        // The payload is stored whatever the verdict; InfoData holds the bytes that follow the
        // status.
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.InfoData), 7), bytes({1, 2, 3, 4, 5, 6, 7}));
    }

    void infoBeforeCompatibilityAndFailures()
    {
        TData d;
        QByteArray info = bytes({0, 9});
        QCOMPARE(d.Info(1, u8(info), int(info.size())), 130);  // CompatData still all zeros
        QCOMPARE(int(d.InfoData[0]), 9);
        // A one-byte payload fills only InfoData[0]; the next byte keeps its zero.
        QCOMPARE(int(d.InfoData[1]), 0);

        QByteArray failed = bytes({4, 1, 1, 1});
        // An error status comes back as the result and leaves the stored info as it was.
        QCOMPARE(d.Info(1, u8(failed), int(failed.size())), 4);
        QCOMPARE(int(d.InfoData[0]), 9);
        // A null pointer or a negative length both give 255 and store nothing.
        QCOMPARE(d.Info(1, nullptr, 0), 255);
        uint8_t dummy = 0;
        QCOMPARE(d.Info(1, &dummy, -3), 255);
        QCOMPARE(int(d.InfoData[0]), 9);
    }

    // LineStatus keeps at most 256 bytes and SwitchStatus at most 12; each stores its kept length
    // and the clock time, and neither touches the other's fields.
    void snapshots_data()
    {
        QTest::addColumn<bool>("lineStatus");
        QTest::addColumn<int>("len");
        QTest::addColumn<int>("kept");
        QTest::newRow("line status 5") << true << 5 << 5;
        QTest::newRow("line status 256") << true << 256 << 256;
        QTest::newRow("line status 2048 cut") << true << 2048 << 256;
        QTest::newRow("line status empty") << true << 0 << 0;
        QTest::newRow("switches 3") << false << 3 << 3;
        QTest::newRow("switches 12") << false << 12 << 12;
        QTest::newRow("switches 13 cut") << false << 13 << 12;
        QTest::newRow("switches 2048 cut") << false << 2048 << 12;
    }
    void snapshots()
    {
        QFETCH(bool, lineStatus);
        QFETCH(int, len);
        QFETCH(int, kept);
        // A fixed clock lets the stored time be compared exactly.
        SetClock([] { return 45000.25; });
        TData d;
        std::memset(d.SwitchData, 0xAB, sizeof d.SwitchData);
        std::memset(d.LineStatusData, 0xAB, sizeof d.LineStatusData);
        QByteArray answer(len, Qt::Uninitialized);
        for (int i = 0; i < len; ++i)
            answer[i] = char(i % 251 + 1);
        answer.prepend('\x07');  // an error status is stored like any other
        // Prepending the status byte and then chopping one byte keeps the answer exactly len bytes
        // long.
        answer.chop(1);
        // A zero-length answer is passed as a null pointer, which must still reset the stored
        // length to 0 and stamp the time.
        uint8_t* a = len ? u8(answer) : nullptr;
        if (lineStatus) {
            QCOMPARE(d.LineStatus(1, a, len), 0);
            QCOMPARE(d.LineStatusLen, kept);
            QCOMPARE(d.LineStatusTime, 45000.25);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.LineStatusData), kept), answer.left(kept));
            // Neighbouring fields are untouched.
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.SwitchData), 12), QByteArray(12, '\xAB'));
            QCOMPARE(d.SwitchLen, 0);
            QCOMPARE(d.SwitchTime, 0.0);
        } else {
            QCOMPARE(d.SwitchStatus(1, a, len), 0);
            QCOMPARE(d.SwitchLen, kept);
            QCOMPARE(d.SwitchTime, 45000.25);
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(d.SwitchData), kept), answer.left(kept));
            QCOMPARE(d.LineStatusLen, 0);
            QCOMPARE(d.LineStatusTime, 0.0);
            // Byte 255 is the last of the 256 line-status bytes, so any stray write there would
            // show.
            QCOMPARE(int(d.LineStatusData[255]), 0xAB);
        }
    }

    // Each append adds the line's bytes unchanged followed by CR LF; an empty line gives a bare CR
    // LF, and a successful append clears UctReread.
    void appendUctLine()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("DATA.NEW"));
        TData d;
        d.UctReread = true;
        QVERIFY(d.AppendUctLine(path, QByteArray("01 22 \xe8\x01 0:12")));
        QVERIFY(!d.UctReread);
        QVERIFY(d.AppendUctLine(path, QByteArray("second")));
        QVERIFY(d.AppendUctLine(path, QByteArray()));
        QCOMPARE(fileBytes(path), QByteArray("01 22 \xe8\x01 0:12\r\nsecond\r\n\r\n"));
    }

    // A relative path is resolved against the current directory at call time. The directory is
    // restored before any check, so a failing check cannot leave the process inside the temporary
    // directory.
    void appendUctLineRelativeToCurrentDir()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        TData d;
        const bool ok = d.AppendUctLine(QStringLiteral("DATA.NEW"), "x");
        QDir::setCurrent(before);
        QVERIFY(ok);
        QCOMPARE(fileBytes(dir.filePath(QStringLiteral("DATA.NEW"))), QByteArray("x\r\n"));
    }

    // A failed append returns false and sets UctReread, so the next accounting query is sent as
    // 0x05 instead of 0x04.
    void appendUctLineFailsWhenUnwritable()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        TData d;
        QVERIFY(!d.AppendUctLine(dir.filePath(QStringLiteral("no/such/dir/DATA.NEW")), "x"));
        QVERIFY(d.UctReread);
        QVERIFY(!d.AppendUctLine(dir.path(), "x"));  // a directory
        QVERIFY(d.UctReread);
        uint8_t buf[1];
        QCOMPARE(d.UctQuery(0, buf, 0), 1);
        QCOMPARE(int(buf[0]), 5);
    }

    // While another process holds an exclusive lock, the append fails and the file stays as it
    // was; once the lock is released, the same line goes in and the reread flag clears.
    void appendUctLineBusyWhileAnotherProgramLocksIt()
    {
        const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
        if (flock.isEmpty())
            QSKIP("util-linux flock is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("DATA.NEW"));
        TData d;
        QVERIFY(d.AppendUctLine(path, "A"));

        // Another program takes the lock and holds it until its standard input closes.
        QProcess holder;
        // -x takes an exclusive lock and -o keeps the lock descriptor out of the shell. The shell
        // prints "locked" only once the lock is held, then blocks on read until its input closes.
        holder.start(flock, {QStringLiteral("-x"), QStringLiteral("-o"), path, QStringLiteral("sh"),
                             QStringLiteral("-c"), QStringLiteral("echo locked; read x; true")});
        QVERIFY(holder.waitForStarted(5000));
        QVERIFY(holder.waitForReadyRead(5000));
        // Waiting for "locked" makes sure the lock is held before the append is attempted.
        QCOMPARE(holder.readAllStandardOutput(), QByteArray("locked\n"));

        QVERIFY(!d.AppendUctLine(path, "B"));
        QVERIFY(d.UctReread);
        uint8_t buf[1];
        d.UctQuery(0, buf, 0);
        QCOMPARE(int(buf[0]), 5);
        QCOMPARE(fileBytes(path), QByteArray("A\r\n"));

        // Closing standard input ends the shell's read, so the shell exits and the lock is
        // released.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(5000));
        QCOMPARE(holder.exitCode(), 0);

        QVERIFY(d.AppendUctLine(path, "B"));
        QVERIFY(!d.UctReread);
        d.UctQuery(0, buf, 0);
        QCOMPARE(int(buf[0]), 4);
        QCOMPARE(fileBytes(path), QByteArray("A\r\nB\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestData)
#include "test_data.moc"
