// The TRAP text split and the event log's entries, bound and time stamp.
#include "base/Clock.h"
#include "engine/EventLog.h"
#include "engine/TrapText.h"

#include <QSignalSpy>
#include <QTest>

using namespace orvex;

// Qt Test case: each private slot runs as one test, and a slot named X_data supplies the rows that
// slot X reads through QFETCH.
class TrapAndLogTest : public QObject {
    Q_OBJECT
private slots:
    void splitTrapText_data();
    void splitTrapText();
    void logEntryFormat();
    void timeStampTenthsNeverCarry_data();
    void timeStampTenthsNeverCarry();
    void logKeepsFiveHundred();
    void entryPartsAndNumbers_data();
    void entryPartsAndNumbers();
};

// The rows fix the split rules. A line feed must come within the first 40 bytes: 39 bytes of
// address are kept, while 40 empty every field. Without a second line feed, the subject and
// message stay empty. The message is cut to 100 bytes. 8-bit bytes pass through unchanged.
void TrapAndLogTest::splitTrapText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("three fields") << QByteArray("a@b.cz\nHello\nBody text") << QByteArray("a@b.cz") << QByteArray("Hello")
                                  << QByteArray("Body text");
    QTest::newRow("no line feed") << QByteArray("just one line") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("one line feed") << QByteArray("605123456\nrest") << QByteArray("605123456") << QByteArray() << QByteArray();
    QTest::newRow("line feed after 40 bytes") << QByteArray(40, 'x') + "\nS\nM" << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("address of 39") << QByteArray(39, 'a') + "\nS\nM" << QByteArray(39, 'a') << QByteArray("S") << QByteArray("M");
    // Here the address survives but an over-long subject also loses the message, so each field is
    // checked in turn and a failure ends the split there.
    QTest::newRow("subject too long") << "a\n" + QByteArray(40, 's') + "\nM" << QByteArray("a") << QByteArray() << QByteArray();
    QTest::newRow("message cut to 100") << "a\ns\n" + QByteArray(150, 'm') << QByteArray("a") << QByteArray("s") << QByteArray(100, 'm');
    QTest::newRow("8-bit text") << QByteArray("\x9e\xe1k\n\xc8\n\xec") << QByteArray("\x9e\xe1k") << QByteArray("\xc8")
                                << QByteArray("\xec");
    // The explicit length 9 keeps the bytes after the NUL in the array; the result shows the NUL
    // ends the address while the split still finds "S" and "M" after the following line feeds.
    QTest::newRow("embedded NUL ends a field") << QByteArray("ab\0cd\nS\nM", 9) << QByteArray("ab") << QByteArray("S")
                                               << QByteArray("M");
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TrapAndLogTest::splitTrapText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, subject);
    QFETCH(QByteArray, message);
    // SplitTrapText takes unsigned bytes and a length, so the byte array's data is reinterpreted
    // rather than copied.
    const TrapFields f = SplitTrapText(reinterpret_cast<const uint8_t*>(text.constData()), int(text.size()));
    QCOMPARE(f.Address, address);
    QCOMPARE(f.Subject, subject);
    QCOMPARE(f.Message, message);
}

void TrapAndLogTest::logEntryFormat()
{
    // The clock is pinned to a fixed instant so the stamp is known: 14:05:09 and 376 ms give
    // "14:05:09.3". An entry is stamp, two blanks, prefix, one blank, text.
    const double at = ToDays(QDateTime(QDate(2026, 12, 11), QTime(14, 5, 9, 376)));
    SetClock([at] { return at; });
    EventLog log;
    log.WriteLog("<COM", "Stav linek");
    // The fixed clock is only needed while WriteLog stamps the entry, so it is cleared before the
    // checks.
    SetClock({});
    QCOMPARE(log.Entries().value(0), QString("14:05:09.3  <COM Stav linek"));
    // For a four-character prefix the status text puts five blanks between prefix and text, unlike
    // the single blank in the entry.
    QCOMPARE(log.StatusText(), QString("<COM     Stav linek"));
    // ShowStatus changes only the status text; the entry count staying at 1 shows it adds nothing
    // to the log.
    log.ShowStatus("<LOC", "Dotaz na TRAP");
    QCOMPARE(log.StatusText(), QString("<LOC     Dotaz na TRAP"));
    QCOMPARE(log.Entries().size(), 1);
}

// The stamp truncates milliseconds to tenths rather than rounding: 99 ms still shows .0, and 999
// ms shows .9 instead of carrying into the next second.
void TrapAndLogTest::timeStampTenthsNeverCarry_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("stamp");
    QTest::newRow("0") << 0 << "08:00:00.0";
    QTest::newRow("99") << 99 << "08:00:00.0";
    QTest::newRow("100") << 100 << "08:00:00.1";
    QTest::newRow("999") << 999 << "08:00:00.9";
}

void TrapAndLogTest::timeStampTenthsNeverCarry()
{
    QFETCH(int, ms);
    QFETCH(QString, stamp);
    QCOMPARE(EventLog::TimeStamp(ToDays(QDateTime(QDate(2026, 1, 2), QTime(8, 0, 0, ms)))), stamp);
}

// The log is bounded at 500 entries. The 501st write removes entry "0" and emits OldestRemoved
// exactly once, which leaves "1" through "500".
void TrapAndLogTest::logKeepsFiveHundred()
{
    EventLog log;
    QSignalSpy removed(&log, &EventLog::OldestRemoved);
    for (int i = 0; i < 501; ++i)
        log.WriteLog("----", QString::number(i));
    QCOMPARE(log.Entries().size(), 500);
    QCOMPARE(removed.count(), 1);
    QVERIFY(log.Entries().first().endsWith("---- 1"));
    QVERIFY(log.Entries().last().endsWith("---- 500"));
}

// Rows put blanks inside the prefix and the text, so PartsOf cannot recover the parts by splitting
// the entry on blanks.
void TrapAndLogTest::entryPartsAndNumbers_data()
{
    // Prefixes and texts with blanks of their own split where they were written.
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "<COM" << "Stav linek";
    QTest::newRow("client tag") << "<IP:127.0.0.1:3" << "Čtení Skupiny[3]";
    QTest::newRow("mailbox name with blanks") << "Name:Jan  Novák" << "Tel:21 sms:0,fax:0,hlas:1";
    QTest::newRow("text with two blanks") << ">602" << "Mail:  x  to  y ";
    QTest::newRow("empty text") << "----" << "";
}

// Written counts every write, not the entries kept. After 521 writes the 21 oldest ("0" to "20")
// are trimmed, so the first kept text is "21".
void TrapAndLogTest::entryPartsAndNumbers()
{
    QFETCH(QString, prefix);
    QFETCH(QString, text);
    const double at = ToDays(QDateTime(QDate(2026, 12, 11), QTime(9, 1, 2, 345)));
    SetClock([at] { return at; });
    EventLog log;
    QCOMPARE(log.Written(), uint64_t(0));
    for (int i = 0; i < 520; ++i)
        log.WriteLog(QStringLiteral("----"), QString::number(i));
    log.WriteLog(prefix, text);
    SetClock({});
    // Numbers run on past the bound: the newest is the 521st written.
    QCOMPARE(log.Written(), uint64_t(521));
    QCOMPARE(log.Entries().size(), 500);
    const EventLog::Parts last = log.PartsOf(log.Entries().size() - 1);
    QCOMPARE(last.Stamp, QString("09:01:02.3"));
    QCOMPARE(last.Prefix, prefix);
    QCOMPARE(last.Text, text);
    // The parts joined with the entry's separators (two blanks, then one) rebuild the stored entry
    // exactly.
    QCOMPARE(last.Stamp + "  " + last.Prefix + " " + last.Text, log.Entries().last());
    // The oldest kept is number 22 (the 21 before it were trimmed): entry "21".
    QCOMPARE(log.PartsOf(0).Text, QString("21"));
    // Clear empties the entries but does not reset Written, which goes on to 522 with the next
    // write.
    log.Clear();
    log.WriteLog("----", "after");
    QCOMPARE(log.Written(), uint64_t(522));
    QCOMPARE(log.PartsOf(0).Text, QString("after"));
}

QTEST_GUILESS_MAIN(TrapAndLogTest)
#include "test_trap_and_log.moc"
