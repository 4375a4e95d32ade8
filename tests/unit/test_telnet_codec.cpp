// The Telnet client with COM port control as plain functions: what the server sends, split
// anywhere, gives the same data bytes and the same replies; commands never become data.
#include "Bytes.h"
#include "link/TelnetCodec.h"

#include <QtTest>

using namespace orvex;
using namespace orvex::telnet;
using orvex::test::bytes;
using orvex::test::u8;

Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Copies the codec's output bytes into a QByteArray so they compare directly with the expected
// streams built by bytes().
QByteArray toBytes(const std::vector<uint8_t>& v) { return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size())); }

// 9600 baud, 7 data bits, even parity, 2 stop bits.
ComPortSettings settings9600E72()
{
    // Baud 9600 is sent later as the four big-endian bytes 0, 0, 0x25, 0x80, which is 0x2580, as
    // settingsRequests() expects.
    ComPortSettings s;
    s.Baud = 9600;
    s.DataSize = 7;
    s.Parity = 3;
    s.StopSize = 2;
    return s;
}

// The subnegotiations that set 9600,E,7,2, no flow control and no state notices.
QByteArray settingsRequests()
{
    return bytes({IAC, SB, OptComPort, SetBaudRate, 0, 0, 0x25, 0x80, IAC, SE,  //
                  IAC, SB, OptComPort, SetDataSize, 7, IAC, SE,                 //
                  IAC, SB, OptComPort, SetParity, 3, IAC, SE,                   //
                  IAC, SB, OptComPort, SetStopSize, 2, IAC, SE,                 //
                  IAC, SB, OptComPort, SetControl, 1, IAC, SE,                  //
                  IAC, SB, OptComPort, SetLineStateMask, 0, IAC, SE,            //
                  IAC, SB, OptComPort, SetModemStateMask, 0, IAC, SE});
}

// Data holds the bytes passed on to the application, and Reply holds the bytes the client must
// send back to the server.
struct Result {
    QByteArray Data, Reply;
};

// Feeds the stream in chunks of `step` bytes (0: whole) to a client that has started.
Result feed(TelnetClient& c, const QByteArray& in, int step)
{
    std::vector<uint8_t> data, reply;
    const int n = int(in.size());
    // A step of 0 or less feeds everything at once, and std::max keeps the chunk at least 1 so pos
    // always advances.
    const int chunk = step <= 0 ? std::max(n, 1) : step;
    for (int pos = 0; pos < n; pos += chunk)
        c.Feed(u8(in) + pos, size_t(std::min(chunk, n - pos)), data, reply);
    return {toBytes(data), toBytes(reply)};
}

}  // namespace

class TelnetCodecTest : public QObject {
    Q_OBJECT
private slots:
    void startOffersBinaryAndComPortControl()
    {
        TelnetClient c(settings9600E72());
        // Start offers WILL for all three options but asks DO only for binary and
        // suppress-go-ahead, so a server DO for the COM port option is the expected agreement.
        QCOMPARE(toBytes(c.Start()), bytes({IAC, WILL, OptBinary, IAC, WILL, OptSuppressGoAhead, IAC, WILL, OptComPort,
                                            IAC, DO, OptBinary, IAC, DO, OptSuppressGoAhead}));
    }

    void serverStreams_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("plain data") << bytes({0xEE, 0x23, 0x01, 0x00}) << bytes({0xEE, 0x23, 0x01, 0x00}) << QByteArray();
        // Each IAC pair yields one 0xFF, so the trailing four IACs give two data bytes.
        QTest::newRow("doubled IAC is one 0xFF") << bytes({1, IAC, IAC, 2, IAC, IAC, IAC, IAC}) << bytes({1, 0xFF, 2, 0xFF, 0xFF})
                                                 << QByteArray();
        QTest::newRow("agreement to what was asked: no reply")
            << bytes({IAC, DO, OptBinary, IAC, WILL, OptBinary, IAC, WILL, OptSuppressGoAhead, 7}) << bytes({7}) << QByteArray();
        QTest::newRow("agreement to COM port control sends the settings")
            << bytes({IAC, DO, OptComPort}) << QByteArray() << settingsRequests();
        // The settings go out only on the first DO; the second identical DO adds nothing to the
        // reply.
        QTest::newRow("repeated DO is not answered again")
            << bytes({IAC, DO, OptComPort, IAC, DO, OptComPort}) << QByteArray() << settingsRequests();
        QTest::newRow("unknown options refused")
            << bytes({IAC, DO, 24, IAC, WILL, 31, 5}) << bytes({5}) << bytes({IAC, WONT, 24, IAC, DONT, 31});
        QTest::newRow("server echo refused") << bytes({IAC, WILL, OptEcho}) << QByteArray() << bytes({IAC, DONT, OptEcho});
        // DO binary matches the client's own offer and needs no answer, the first DONT is
        // confirmed with WONT and the repeat is ignored, and a WILL followed by WONT gets a single
        // DONT.
        QTest::newRow("withdrawn binary confirmed once")
            << bytes({IAC, DO, OptBinary, IAC, DONT, OptBinary, IAC, DONT, OptBinary, IAC, WILL, OptBinary, IAC, WONT, OptBinary})
            << QByteArray() << bytes({IAC, WONT, OptBinary, IAC, DONT, OptBinary});
        QTest::newRow("other commands are no data")
            << bytes({1, IAC, 241, 2, IAC, 242, IAC, 243, IAC, 244, IAC, 245, IAC, 246, IAC, 247, IAC, 248, IAC, 249, 3})
            << bytes({1, 2, 3}) << QByteArray();
        QTest::newRow("notices and foreign subnegotiations skipped")
            << bytes({9, IAC, SB, OptComPort, 107, 0x30, IAC, SE, IAC, SB, 24, 1, IAC, IAC, 2, IAC, SE, 10}) << bytes({9, 10})
            << QByteArray();
        // The open subnegotiation is dropped when IAC DO arrives, and that DO for an unknown
        // option is still refused with WONT.
        QTest::newRow("a command cuts an unfinished subnegotiation")
            << bytes({IAC, SB, OptComPort, 106, 1, IAC, DO, 24, 8}) << bytes({8}) << bytes({IAC, WONT, 24});
        QTest::newRow("IAC 0 is no data") << bytes({IAC, 0, 4}) << bytes({4}) << QByteArray();
    }
    void serverStreams()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, reply);
        // The same stream is fed whole and then split every 1, 2, 3 and 5 bytes, so command
        // sequences are cut at every position and each split must give identical results.
        for (int step : {0, 1, 2, 3, 5}) {
            // A fresh client for each step keeps option state from one pass from affecting the
            // next.
            TelnetClient c(settings9600E72());
            c.Start();
            const Result r = feed(c, in, step);
            QVERIFY2(r.Data == data, qPrintable(QString("step %1: data %2").arg(step).arg(QString(r.Data.toHex(' ')))));
            QVERIFY2(r.Reply == reply, qPrintable(QString("step %1: reply %2").arg(step).arg(QString(r.Reply.toHex(' ')))));
        }
    }

    void acknowledgementsRead()
    {
        TelnetClient c(settings9600E72());
        c.Start();
        feed(c, bytes({IAC, DO, OptComPort}), 0);
        QVERIFY(c.ComPortAgreed());
        // The server answers each setting with its own value (ser2net gives the one it set).
        feed(c, bytes({IAC, SB, OptComPort, 101, 0, 0, 0x25, 0x80, IAC, SE, IAC, SB, OptComPort, 102, 7, IAC, SE}), 1);
        // Only baud and data size have been answered so far, so the settings still count as
        // unacknowledged.
        QVERIFY(!c.SettingsAcknowledged());
        // A value byte 0xFF comes doubled inside a subnegotiation.
        feed(c, bytes({IAC, SB, OptComPort, 103, 3, IAC, SE, IAC, SB, OptComPort, 104, 2, IAC, SE, IAC, SB, OptComPort, 101, 0, 1,
                       0xC2, 0x00, IAC, SE}),
             4);
        // The later baud answer 0, 1, 0xC2, 0x00 replaces the earlier one, giving 0x0001C200,
        // which is 115200.
        QVERIFY(c.SettingsAcknowledged());
        QCOMPARE(c.Acknowledged().Baud, 115200u);
        QCOMPARE(int(c.Acknowledged().DataSize), 7);
        QCOMPARE(int(c.Acknowledged().Parity), 3);
        QCOMPARE(int(c.Acknowledged().StopSize), 2);
        // This client is never started, so it shows that answers are read even without the opening
        // negotiation.
        TelnetClient big(settings9600E72());
        // The value bytes are 0, 0 and then two doubled IACs, so the undoubled value is
        // 0x0000FFFF.
        feed(big, bytes({IAC, SB, OptComPort, 101, 0, 0, IAC, IAC, IAC, IAC, IAC, SE}), 1);
        QCOMPARE(big.Acknowledged().Baud, 0xFFFFu);
    }

    void refusalOfComPortControlNoticed()
    {
        TelnetClient c(settings9600E72());
        c.Start();
        const Result r = feed(c, bytes({IAC, DONT, OptComPort}), 0);
        QVERIFY(r.Reply.isEmpty());  // our WILL was refused: nothing to confirm
        QVERIFY(c.ComPortRefused());
        QVERIFY(!c.ComPortAgreed());
    }

    void oversizedSubnegotiationIsCutNotOverflowed()
    {
        TelnetClient c(settings9600E72());
        QByteArray in = bytes({IAC, SB, OptComPort, 101});
        in.append(QByteArray(10000, char(1)));
        in.append(bytes({IAC, SE, 6}));
        // Feeding 7 bytes at a time makes the oversized payload span many calls.
        const Result r = feed(c, in, 7);
        QCOMPARE(r.Data, bytes({6}));
        // Only the first four payload bytes are kept as the baud, and none of the 10000 bytes
        // appears in the data, which holds just the 6 after IAC SE.
        QCOMPARE(c.Acknowledged().Baud, 0x01010101u);
    }

    void escapeDoublesEveryIac()
    {
        const QByteArray in = bytes({0xFF, 0, 0xFF, 0xFF, 0xEE, 0xFE});
        std::vector<uint8_t> out;
        TelnetClient::EscapeData(u8(in), size_t(in.size()), out);
        QCOMPARE(toBytes(out), bytes({0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xFE}));
        // And the server side of the same stream reads back the bytes.
        TelnetClient c;
        QCOMPARE(feed(c, toBytes(out), 1).Data, in);
    }
};

QTEST_APPLESS_MAIN(TelnetCodecTest)
#include "test_telnet_codec.moc"
