// The pure pieces of the mail library's IMAP mailboxes, as plain functions: the imap=
// URL, the folder name as IMAP spells it, the framing of the server's responses, the few
// responses a look reads, the message type from a header, and what the debug traces may
// show of a login.
#include "DialogueMasking.h"
#include "ImapResponse.h"
#include "ImapUrl.h"
#include "MessageType.h"

#include <QtTest>

#include <string>

using namespace agentqx;

namespace {

// Feeds the stream to one reader in pieces of at most chunk bytes, so a 10-byte stream at chunk 3
// arrives as 3, 3, 3 and 1 bytes (the last is min(3, 10 - 9)). After each piece it drains every
// response already complete. It stops draining at the first result that is not Response, so
// NeedMore and TooLong alike leave nothing in the output.
QList<ImapResponse> Frame(const QByteArray& stream, int chunk)
{
    ImapResponseReader reader;
    QList<ImapResponse> out;
    for (int at = 0; at < stream.size(); at += chunk) {
        reader.Add(std::string_view(stream.constData() + at, static_cast<std::size_t>(std::min(chunk, int(stream.size()) - at))));
        ImapResponse response;
        // Several responses can complete from one piece, and a response can complete only after
        // many pieces, so the reader is polled until it stops yielding rather than once per Add.
        while (reader.Next(response) == ImapResponseReader::Result::Response)
            out << response;
    }
    return out;
}

// Frames the whole byte string in a single Add and gives the first response, or a
// default-constructed one if nothing framed. An empty input gives chunk 0 but never enters Frame's
// loop, because the stream size is also 0.
ImapResponse Response(const QByteArray& bytes)
{
    const QList<ImapResponse> framed = Frame(bytes, bytes.size());
    return framed.isEmpty() ? ImapResponse() : framed.first();
}

}  // namespace

// Each private slot is a Qt test function, and a slot named x_data feeds rows to the slot x, which
// reads them with QFETCH. The tests call the protocol functions directly on strings, with no
// socket or server.
class TestImapProtocol : public QObject {
    Q_OBJECT

private slots:
    // Port 0 in a row means the URL named no port, the tls column is true only for the imaps
    // scheme, and a missing or lone-slash path gives INBOX. Rows expected to fail carry empty
    // placeholders that url never reads.
    void url_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("folder");
        QTest::newRow("no folder: INBOX") << "imap://mail.example.com" << true << "mail.example.com" << 0 << false << "INBOX";
        QTest::newRow("slash only") << "imap://mail.example.com/" << true << "mail.example.com" << 0 << false << "INBOX";
        QTest::newRow("port and folder") << "imap://10.0.0.5:1143/Hlas" << true << "10.0.0.5" << 1143 << false << "Hlas";
        QTest::newRow("imaps, scheme in capitals") << "IMAPS://mail/INBOX" << true << "mail" << 0 << true << "INBOX";
        QTest::newRow("IPv6 with port") << "imap://[::1]:143/x" << true << "::1" << 143 << false << "x";
        QTest::newRow("IPv6 without port") << "imaps://[fd00::5]/x" << true << "fd00::5" << 0 << true << "x";
        // The folder is percent-decoded and must then be valid UTF-8, so %C3%A9 becomes é and %20
        // a blank. The literal blank in the "blank" row is refused.
        QTest::newRow("percent-encoded UTF-8")
            << "imap://h/Hlasov%C3%A9%20zpr%C3%A1vy" << true << "h" << 0 << false << QStringLiteral("Hlasové zprávy");
        QTest::newRow("UTF-8 as it is") << QStringLiteral("imap://h/Zprávy") << true << "h" << 0 << false << QStringLiteral("Zprávy");
        QTest::newRow("hierarchy, trailing slash") << "imap://h/Shared/Voice/" << true << "h" << 0 << false << "Shared/Voice";
        // The decoded ';' stays part of the name, while a raw ";UIDVALIDITY=5" in the next rows
        // makes the URL invalid.
        QTest::newRow("encoded ';' belongs to the name") << "imap://h/a%3Bb" << true << "h" << 0 << false << "a;b";
        QTest::newRow("other scheme") << "pop3://h/INBOX" << false << "" << 0 << false << "";
        QTest::newRow("no host") << "imap:///INBOX" << false << "" << 0 << false << "";
        // This is the only row with "secret" in it, so it is the one that gives teeth to the check
        // that the error text never echoes the URL.
        QTest::newRow("user in the URL") << "imap://agent:secret@h/INBOX" << false << "" << 0 << false << "";
        QTest::newRow("port zero") << "imap://h:0/x" << false << "" << 0 << false << "";
        QTest::newRow("port too big") << "imap://h:65536/x" << false << "" << 0 << false << "";
        QTest::newRow("port not a number") << "imap://h:abc/x" << false << "" << 0 << false << "";
        QTest::newRow("empty port") << "imap://h:/x" << false << "" << 0 << false << "";
        QTest::newRow("query") << "imap://h/INBOX?x" << false << "" << 0 << false << "";
        QTest::newRow("fragment") << "imap://h/INBOX#x" << false << "" << 0 << false << "";
        QTest::newRow("UIDVALIDITY parameter") << "imap://h/INBOX;UIDVALIDITY=5" << false << "" << 0 << false << "";
        QTest::newRow("blank") << "imap://h/a b" << false << "" << 0 << false << "";
        QTest::newRow("bad escape") << "imap://h/a%4" << false << "" << 0 << false << "";
        // Escapes that decode to CR, LF or NUL are refused, because they would otherwise reach a
        // command line as control bytes.
        QTest::newRow("escape of a line end") << "imap://h/a%0D%0Ab" << false << "" << 0 << false << "";
        QTest::newRow("escape of a NUL") << "imap://h/a%00b" << false << "" << 0 << false << "";
        QTest::newRow("not UTF-8 once decoded") << "imap://h/%C3" << false << "" << 0 << false << "";
        QTest::newRow("unclosed IPv6") << "imap://[::1/x" << false << "" << 0 << false << "";
        QTest::newRow("host with a blank") << "imap://a b/x" << false << "" << 0 << false << "";
    }

    void url()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        ImapLocation location;
        std::string error;
        const std::string text = url.toStdString();
        // The parse result must equal the expected validity in both directions: a bad URL must
        // fail and a good one must pass.
        QCOMPARE(ParseImapUrl(text, location, error), valid);
        if (!valid) {
            // A refused URL must always come with a non-empty error, so a caller can always report
            // why it failed.
            QVERIFY(!error.empty());
            QVERIFY2(error.find("secret") == std::string::npos, error.c_str());  // never repeats the URL
            return;
        }
        // The remaining columns are fetched only for valid rows, because invalid rows hold
        // placeholders that do not describe a location.
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(bool, tls);
        QFETCH(QString, folder);
        QCOMPARE(QString::fromStdString(location.Host), host);
        QCOMPARE(location.Port, port);
        QCOMPARE(location.ImplicitTls, tls);
        QCOMPARE(QString::fromStdString(location.Folder), folder);
    }

    // The quoted form is IMAP's modified UTF-7 inside double quotes. '&' is written "&-", '"' and
    // '\' get a backslash, and each run of non-ASCII characters becomes '&', then base64 of its
    // UTF-16 with ',' for '/', then '-'. For example, á is U+00E1, whose UTF-16 bytes 00 E1 encode
    // to "AOE", giving "Zpr&AOE-vy".
    void quotedMailbox_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QByteArray>("quoted");
        QTest::newRow("ASCII") << "INBOX" << QByteArray("\"INBOX\"");
        QTest::newRow("ampersand") << "R&D" << QByteArray("\"R&-D\"");
        QTest::newRow("quote and backslash") << "a\"b\\c" << QByteArray("\"a\\\"b\\\\c\"");
        // The example of RFC 3501, 5.1.3.
        QTest::newRow("Chinese and Japanese") << QStringLiteral("~peter/mail/台北/日本語")
                                             << QByteArray("\"~peter/mail/&U,BTFw-/&ZeVnLIqe-\"");
        QTest::newRow("Czech") << QStringLiteral("Zprávy") << QByteArray("\"Zpr&AOE-vy\"");
        // The blank between the two words is plain ASCII, so it ends the first encoded run and a
        // second run starts after it.
        QTest::newRow("two runs") << QStringLiteral("čí š") << QByteArray("\"&AQ0A7Q- &AWE-\"");
        // A character beyond the BMP is a UTF-16 surrogate pair, and both halves go into one run.
        QTest::newRow("beyond the BMP") << QStringLiteral("\U0001F4DE") << QByteArray("\"&2D3c3g-\"");
    }

    void quotedMailbox()
    {
        QFETCH(QString, folder);
        QFETCH(QByteArray, quoted);
        QCOMPARE(QByteArray::fromStdString(ImapQuotedMailbox(folder.toStdString())), quoted);
    }

    // However the bytes arrive, the same responses come out: lines, literals (with line
    // ends inside), a literal split across reads, a line continued after its literal.
    void framing_data()
    {
        QTest::addColumn<int>("chunk");
        // Chunk sizes of 1, 2 and 3 split the "{25}" announcement, its CRLF and the literal across
        // reads. 100000 delivers the whole stream at once.
        for (int chunk : {1, 2, 3, 7, 64, 100000})
            QTest::newRow(qPrintable(QStringLiteral("%1 bytes at a time").arg(chunk))) << chunk;
    }

    void framing()
    {
        QFETCH(int, chunk);
        // The 25-byte literal is exactly "X-Message-Type: voice\r\n\r\n" (15 + 1 + 5 + 2 + 2), so
        // its CRLFs must be taken as data and not as the end of the response.
        const QByteArray stream = "* OK [UIDVALIDITY 42] UIDs valid\r\n"
                                  "* SEARCH 3 4\r\n"
                                  "* 1 FETCH (UID 3 BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] {25}\r\n"
                                  "X-Message-Type: voice\r\n\r\n"
                                  " FLAGS (\\Seen) X {0}\r\n"
                                  ")\r\n"
                                  "o1 OK done\n";
        const QList<ImapResponse> out = Frame(stream, chunk);
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0].Text, std::vector<std::string>{"* OK [UIDVALIDITY 42] UIDs valid"});
        QCOMPARE(out[1].Text, std::vector<std::string>{"* SEARCH 3 4"});
        // A response's Text holds its line pieces split at each literal, and Literals holds the
        // literal bodies in order. The {0} literal yields an empty string, so the two vectors
        // always keep their positions in step.
        QCOMPARE(out[2].Text, (std::vector<std::string>{"* 1 FETCH (UID 3 BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] {25}",
                                                         " FLAGS (\\Seen) X {0}", ")"}));
        QCOMPARE(out[2].Literals, (std::vector<std::string>{"X-Message-Type: voice\r\n\r\n", ""}));
        QCOMPARE(out[3].Text, std::vector<std::string>{"o1 OK done"});
    }

    void framingLimits()
    {
        ImapResponseReader reader;
        // A literal beyond the kept size is read through and cut; the next response is whole.
        const std::string big(ImapResponseReader::MaxLiteralKept + 10, 'x');
        reader.Add("* 1 FETCH (UID 1 BODY[HEADER.FIELDS (X)] {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\no2 OK\r\n");
        ImapResponse response;
        QCOMPARE(reader.Next(response), ImapResponseReader::Result::Response);
        QCOMPARE(response.Literals.at(0).size(), ImapResponseReader::MaxLiteralKept);
        QCOMPARE(reader.Next(response), ImapResponseReader::Result::Response);
        QCOMPARE(response.Text.front(), std::string("o2 OK"));
        // Once both responses are taken, the buffer is empty and the reader asks for more instead
        // of yielding anything.
        QCOMPARE(reader.Next(response), ImapResponseReader::Result::NeedMore);
        // A line that never ends is a fault, not a reason to keep everything.
        ImapResponseReader endless;
        // The blocks are 1 MiB each, with no line end, and up to 40 of them are added. The test
        // passes only if the reader reports TooLong before 40 MiB have arrived, polling after each
        // block.
        const std::string block(1 << 20, 'a');
        ImapResponseReader::Result result = ImapResponseReader::Result::NeedMore;
        for (int i = 0; i < 40 && result == ImapResponseReader::Result::NeedMore; ++i) {
            endless.Add(block);
            result = endless.Next(response);
        }
        QCOMPARE(result, ImapResponseReader::Result::TooLong);
    }

    // "{n}" announces a literal only at the end of a data response's line, as a word of its
    // own: a status response's text may end in "{3}" and the next response is still whole.
    void literalsOnlyWhereTheyMayBe_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("firstLines");
        // Counts the literals in the first response only. Every row is followed by the same two
        // responses, which must come through whole.
        QTest::addColumn<int>("literals");  // of the first response
        const QByteArray next = "* SEARCH 1\r\no2 OK\r\n";
        QTest::newRow("tagged OK") << "o1 OK [READ-ONLY] done {3}\r\n" + next
                                   << QStringList{"o1 OK [READ-ONLY] done {3}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("tagged NO") << "o1 NO [UNAVAILABLE] {3}\r\n" + next
                                   << QStringList{"o1 NO [UNAVAILABLE] {3}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("untagged OK") << "* OK Still here {3}\r\n" + next
                                     << QStringList{"* OK Still here {3}", "* SEARCH 1", "o2 OK"} << 0;
        // Status words are matched regardless of case, so a lowercase "no" still does not announce
        // a literal.
        QTest::newRow("untagged NO, small letters") << "* no [ALERT] over quota {12}\r\n" + next
                                                    << QStringList{"* no [ALERT] over quota {12}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("BYE") << "* BYE going {3}\r\n" + next << QStringList{"* BYE going {3}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("PREAUTH") << "* PREAUTH {3}\r\n" + next << QStringList{"* PREAUTH {3}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("continuation") << "+ idling {3}\r\n" + next << QStringList{"+ idling {3}", "* SEARCH 1", "o2 OK"} << 0;
        // "a{3}" is not a word of its own, so even in a data response it is ordinary text.
        QTest::newRow("brace inside a word") << "* 1 FETCH (X a{3}\r\n" + next
                                             << QStringList{"* 1 FETCH (X a{3}", "* SEARCH 1", "o2 OK"} << 0;
        QTest::newRow("data response: a literal") << "* 1 FETCH (BODY[HEADER] {3}\r\nabc)\r\n" + next
                                                  << QStringList{"* 1 FETCH (BODY[HEADER] {3}", "* SEARCH 1", "o2 OK"} << 1;
        // The literal ends the LIST line's last item, and the line ends right after it. That empty
        // continuation still closes the response.
        QTest::newRow("LIST with a literal name") << "* LIST () \"/\" {3}\r\nabc\r\n" + next
                                                  << QStringList{"* LIST () \"/\" {3}", "* SEARCH 1", "o2 OK"} << 1;
    }

    void literalsOnlyWhereTheyMayBe()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, firstLines);
        QFETCH(int, literals);
        // Each stream is checked at 1 byte, 5 bytes and all at once, so the decision about the
        // brace cannot depend on where a read happened to end.
        for (int chunk : {1, 5, int(stream.size())}) {
            const QList<ImapResponse> out = Frame(stream, chunk);
            QStringList got;
            for (const ImapResponse& response : out)
                got << QString::fromStdString(response.Text.front());
            QCOMPARE(got, firstLines);
            QCOMPARE(int(out.first().Literals.size()), literals);
        }
    }

    // What one response may cost is bounded: its literals in number, and its bytes with
    // the literals' own, refused as soon as a literal's announced size passes the bound.
    void responseBounds()
    {
        // Builds a FETCH with n items, each announcing a one-byte literal "x" followed by a blank
        // that continues the line. The response therefore has exactly n literals and a single
        // closing ")\r\n".
        const auto fetchWithLiterals = [](std::size_t n) {
            std::string stream = "* 1 FETCH (";
            for (std::size_t i = 0; i < n; ++i)
                stream += "X {1}\r\nx ";
            return stream + ")\r\n";
        };
        ImapResponse response;
        ImapResponseReader allowed;
        allowed.Add(fetchWithLiterals(ImapResponseReader::MaxLiterals));
        QCOMPARE(allowed.Next(response), ImapResponseReader::Result::Response);
        QCOMPARE(response.Literals.size(), ImapResponseReader::MaxLiterals);
        ImapResponseReader tooMany;
        // One literal over MaxLiterals must turn the whole response into TooLong, not a truncated
        // response.
        tooMany.Add(fetchWithLiterals(ImapResponseReader::MaxLiterals + 1));
        QCOMPARE(tooMany.Next(response), ImapResponseReader::Result::TooLong);

        // Announced beyond the bound: refused before a byte of it arrives.
        ImapResponseReader huge;
        // Only the announcement is sent, with no literal bytes. TooLong must come from the
        // announced size alone.
        huge.Add("* 1 FETCH (BODY[HEADER] {" + std::to_string(ImapResponseReader::MaxResponseText + 1) + "}\r\n");
        QCOMPARE(huge.Next(response), ImapResponseReader::Result::TooLong);
        // Literals that each pass but together do not.
        ImapResponseReader together;
        // Each literal is MaxResponseText/2 + 1 bytes, which alone is within the bound. Two of
        // them total MaxResponseText + 2 whatever the bound is, so the second must be refused.
        const std::size_t half = ImapResponseReader::MaxResponseText / 2 + 1;
        together.Add("* 1 FETCH (A {" + std::to_string(half) + "}\r\n");
        ImapResponseReader::Result result = together.Next(response);
        const std::string block(1 << 20, 'x');
        // The first literal is sent in 1 MiB blocks, with the last block trimmed to the half -
        // sent bytes still owed. The loop ends early if the reader stops asking for more.
        for (std::size_t sent = 0; sent < half && result == ImapResponseReader::Result::NeedMore; sent += block.size()) {
            together.Add(std::string_view(block).substr(0, std::min(block.size(), half - sent)));
            result = together.Next(response);
        }
        // Even with all of the first literal delivered the response is not closed, so the reader
        // must still be waiting and must not have refused it.
        QCOMPARE(result, ImapResponseReader::Result::NeedMore);
        // Only the second literal's announcement is added. The refusal has to come from the
        // running total plus the announced size, before any of its bytes.
        together.Add(" B {" + std::to_string(half) + "}\r\n");
        QCOMPARE(together.Next(response), ImapResponseReader::Result::TooLong);
    }

    // Only a bracket directly after the status word is a response code. The code is the first atom
    // inside it, uppercased, without its arguments, as with "UIDVALIDITY 42" giving UIDVALIDITY.
    void responseCode_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("code");
        QTest::newRow("NONEXISTENT") << QByteArray("o1 NO [NONEXISTENT] Mailbox doesn't exist: x") << "NONEXISTENT";
        QTest::newRow("small letters") << QByteArray("o1 no [unavailable] later") << "UNAVAILABLE";
        QTest::newRow("with arguments") << QByteArray("* OK [UIDVALIDITY 42] valid") << "UIDVALIDITY";
        QTest::newRow("none") << QByteArray("o1 NO Mailbox doesn't exist") << "";
        QTest::newRow("bracket later in the text") << QByteArray("o1 NO no [SERVERBUG]") << "";
        QTest::newRow("bare") << QByteArray("o1 NO") << "";
    }

    void responseCode()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, code);
        QCOMPARE(QString::fromStdString(ResponseCodeOf(line.toStdString())), code);
    }

    // The tag must match exactly, so "o70" is not "o7", and untagged lines never count. A tagged
    // line whose status word is neither OK nor NO counts as a completion with Bad.
    void completion_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("isCompletion");
        QTest::addColumn<int>("status");
        QTest::newRow("OK") << QByteArray("o7 OK [READ-ONLY] Examine completed") << true << int(ImapStatus::Ok);
        QTest::newRow("ok in small letters") << QByteArray("o7 ok done") << true << int(ImapStatus::Ok);
        QTest::newRow("NO") << QByteArray("o7 NO Mailbox doesn't exist: x") << true << int(ImapStatus::No);
        QTest::newRow("BAD") << QByteArray("o7 BAD Error in IMAP command") << true << int(ImapStatus::Bad);
        QTest::newRow("anything else") << QByteArray("o7 WHAT") << true << int(ImapStatus::Bad);
        QTest::newRow("another tag") << QByteArray("o70 OK") << false << 0;
        QTest::newRow("untagged") << QByteArray("* OK o7") << false << 0;
    }

    void completion()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, isCompletion);
        QFETCH(int, status);
        // got is checked only when the line is a completion. Its starting value of Ok does not
        // stand in for a result.
        ImapStatus got = ImapStatus::Ok;
        QCOMPARE(IsCompletion(Response(line + "\r\n"), "o7", got), isCompletion);
        if (isCompletion)
            QCOMPARE(int(got), status);
    }

    void untagged_data()
    {
        QTest::addColumn<QByteArray>("line");
        // -1 is the column's marker for "no UIDVALIDITY", because a valid value is at least 1 and
        // fits in 32 bits.
        QTest::addColumn<qint64>("uidValidity");  // -1: none
        QTest::addColumn<QList<quint32>>("search");
        QTest::addColumn<bool>("isSearch");
        QTest::addColumn<bool>("bye");
        QTest::newRow("UIDVALIDITY") << QByteArray("* OK [UIDVALIDITY 1797145821] UIDs valid") << qint64(1797145821)
                                     << QList<quint32>{} << false << false;
        // 4294967296 is 2^32, one past the largest 32-bit value, so it is rejected instead of
        // wrapped. Zero is rejected too.
        QTest::newRow("UIDVALIDITY too big") << QByteArray("* OK [UIDVALIDITY 4294967296] x") << qint64(-1)
                                             << QList<quint32>{} << false << false;
        QTest::newRow("UIDVALIDITY zero") << QByteArray("* OK [UIDVALIDITY 0] x") << qint64(-1) << QList<quint32>{}
                                          << false << false;
        QTest::newRow("UIDNEXT is not it") << QByteArray("* OK [UIDNEXT 5] x") << qint64(-1) << QList<quint32>{} << false
                                           << false;
        QTest::newRow("empty search") << QByteArray("* SEARCH") << qint64(-1) << QList<quint32>{} << true << false;
        QTest::newRow("search") << QByteArray("* SEARCH 1 7 4294967295") << qint64(-1)
                                << QList<quint32>{1, 7, 4294967295u} << true << false;
        // The parenthesized MODSEQ tail is not a UID and is skipped, leaving 2 and 3.
        QTest::newRow("search with modseq") << QByteArray("* SEARCH 2 3 (MODSEQ 917162500)") << qint64(-1)
                                            << QList<quint32>{2, 3} << true << false;
        QTest::newRow("search in small letters") << QByteArray("* search 9") << qint64(-1) << QList<quint32>{9} << true
                                                 << false;
        QTest::newRow("SEARCHRES is not it") << QByteArray("* SEARCHRES 1") << qint64(-1) << QList<quint32>{} << false
                                             << false;
        // The list stops at the first 0, so 5 is dropped, yet the line still counts as a search
        // result.
        QTest::newRow("a UID of zero ends the list") << QByteArray("* SEARCH 4 0 5") << qint64(-1) << QList<quint32>{4}
                                                     << true << false;
        QTest::newRow("goodbye") << QByteArray("* BYE Server shutting down.") << qint64(-1) << QList<quint32>{} << false
                                 << true;
        // Both BYEBYE and SEARCHRES are checked as whole words, not as prefixes.
        QTest::newRow("BYEBYE is not it") << QByteArray("* BYEBYE") << qint64(-1) << QList<quint32>{} << false << false;
    }

    void untagged()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, uidValidity);
        QFETCH(QList<quint32>, search);
        QFETCH(bool, isSearch);
        QFETCH(bool, bye);
        const ImapResponse response = Response(line + "\r\n");
        QVERIFY(IsUntagged(response));
        const auto validity = UidValidityOf(response);
        // The optional is flattened to -1 when empty, so a single column can state both "none" and
        // the value.
        QCOMPARE(validity ? qint64(*validity) : qint64(-1), uidValidity);
        std::vector<std::uint32_t> uids;
        // uids is compared even when the line is not a search, so SearchResultOf must leave it
        // empty in that case.
        QCOMPARE(SearchResultOf(response, uids), isSearch);
        QCOMPARE(QList<quint32>(uids.begin(), uids.end()), search);
        QCOMPARE(IsBye(response), bye);
    }

    void headerFetch_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("found");
        QTest::addColumn<quint32>("uid");
        QTest::addColumn<QByteArray>("header");
        // The 25-byte literal is followed by the closing ")". The "UID last" row drops that
        // parenthesis with left() so more items can follow the literal.
        const QByteArray literal = "{25}\r\nX-Message-Type: voice\r\n\r\n)";
        QTest::newRow("UID first") << "* 1 FETCH (UID 3 BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] " + literal << true << 3u
                                   << QByteArray("X-Message-Type: voice\r\n\r\n");
        QTest::newRow("UID last, flags between")
            << "* 12 FETCH (BODY[HEADER.FIELDS (\"X-Message-Type\")] " + literal.left(literal.size() - 1)
                   + " FLAGS (\\Seen (x)) UID 44)"
            << true << 44u << QByteArray("X-Message-Type: voice\r\n\r\n");
        // The header may come as a quoted string, whose backslash escapes are undone: "a \"b\""
        // gives a "b".
        QTest::newRow("quoted string") << QByteArray("* 2 FETCH (UID 5 BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] \"a \\\"b\\\"\")")
                                       << true << 5u << QByteArray("a \"b\"");
        // NIL still counts as found, with an empty header, as long as a UID came with it.
        QTest::newRow("NIL") << QByteArray("* 2 FETCH (UID 6 BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] NIL)") << true << 6u
                             << QByteArray();
        // A FETCH with no header item is a flags update and is not reported, even though it has a
        // UID.
        QTest::newRow("flags only: an update") << QByteArray("* 2 FETCH (FLAGS (\\Seen) UID 6)") << false << 0u
                                               << QByteArray();
        QTest::newRow("no UID") << "* 2 FETCH (BODY[HEADER.FIELDS (X-MESSAGE-TYPE)] " + literal << false << 0u
                                << QByteArray();
        QTest::newRow("UID not a number") << QByteArray("* 2 FETCH (UID x BODY[HEADER.FIELDS (A)] NIL)") << false << 0u
                                          << QByteArray();
        QTest::newRow("not a FETCH") << QByteArray("* 2 EXPUNGE") << false << 0u << QByteArray();
        QTest::newRow("unterminated quote") << QByteArray("* 2 FETCH (UID 6 BODY[HEADER.FIELDS (A)] \"abc)") << false
                                            << 0u << QByteArray();
    }

    void headerFetch()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, found);
        QFETCH(quint32, uid);
        QFETCH(QByteArray, header);
        std::uint32_t gotUid = 0;
        std::string gotHeader;
        // The stream gets a CRLF appended so that Response frames it as one complete response.
        QCOMPARE(HeaderFetchOf(Response(stream + "\r\n"), gotUid, gotHeader), found);
        if (found) {
            QCOMPARE(gotUid, uid);
            QCOMPARE(QByteArray::fromStdString(gotHeader), header);
        }
    }

    // A voice value maps to 'H', fax to 'F', and anything else, including no header at all, to
    // 'T'. The field name and value are compared regardless of case, with blanks and tabs around
    // the value ignored.
    void messageType_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<char>("type");
        QTest::newRow("voice") << QByteArray("X-Message-Type: voice\r\n\r\n") << 'H';
        QTest::newRow("fax, blanks and capitals") << QByteArray("x-message-TYPE:\t FAX \r\n") << 'F';
        QTest::newRow("text") << QByteArray("X-Message-Type: text\r\n") << 'T';
        QTest::newRow("another value") << QByteArray("X-Message-Type: voicemail\r\n") << 'T';
        QTest::newRow("none") << QByteArray("\r\n") << 'T';
        QTest::newRow("nothing at all") << QByteArray() << 'T';
        // Only the first X-Message-Type field counts, and bare LF line ends work as well as CRLF.
        QTest::newRow("the first counts") << QByteArray("X-Message-Type: fax\nX-Message-Type: voice\n") << 'F';
        // The blank line ends the header, so a field after it is not read.
        QTest::newRow("after the header's end") << QByteArray("Subject: x\r\n\r\nX-Message-Type: voice\r\n") << 'T';
        QTest::newRow("other header first") << QByteArray("Subject: x\r\nX-Message-Type: voice\r\n") << 'H';
    }

    void messageType()
    {
        QFETCH(QByteArray, header);
        QFETCH(char, type);
        QCOMPARE(TypeOfHeader(std::string_view(header.constData(), static_cast<std::size_t>(header.size()))), type);
    }

    // What a login line may show in a trace: the command, never what follows it.
    void loginLinesForTrace_data()
    {
        // The imap column chooses between the IMAP and SMTP masks for a row. Each row's shown
        // column is exactly what the trace may print.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("imap");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("IMAP capability") << QByteArray("A001 CAPABILITY") << true << QByteArray("A001 CAPABILITY");
        QTest::newRow("IMAP STARTTLS") << QByteArray("A002 STARTTLS") << true << QByteArray("A002 STARTTLS");
        // For LOGIN and AUTHENTICATE the tag and command words stay visible and all arguments
        // become "***".
        QTest::newRow("IMAP SASL PLAIN") << QByteArray("A003 AUTHENTICATE PLAIN AGFnZW50AHNlY3JldA==") << true
                                         << QByteArray("A003 AUTHENTICATE PLAIN ***");
        QTest::newRow("IMAP LOGIN") << QByteArray("A003 LOGIN agent secret") << true << QByteArray("A003 LOGIN ***");
        // A line that is not a recognized command, such as a bare SASL response, is masked whole.
        QTest::newRow("IMAP SASL continuation") << QByteArray("c2VjcmV0") << true << QByteArray("***");
        // A command allowed in full is shown only when nothing follows it. With extra words the
        // whole line becomes "***", including the tag.
        QTest::newRow("IMAP capability with more") << QByteArray("A001 CAPABILITY secret") << true << QByteArray("***");
        // On the SMTP side, EHLO and MAIL keep their arguments, while DATA with arguments is
        // masked whole, so the rule differs from command to command.
        QTest::newRow("SMTP EHLO") << QByteArray("EHLO host") << false << QByteArray("EHLO host");
        QTest::newRow("SMTP MAIL") << QByteArray("MAIL FROM:<a@b>") << false << QByteArray("MAIL FROM:<a@b>");
        QTest::newRow("SMTP DATA") << QByteArray("DATA") << false << QByteArray("DATA");
        QTest::newRow("SMTP AUTH PLAIN") << QByteArray("AUTH PLAIN AG1haWxlcgBwYXNz") << false << QByteArray("AUTH PLAIN ***");
        QTest::newRow("SMTP AUTH LOGIN step") << QByteArray("cGFzcw==") << false << QByteArray("***");
        QTest::newRow("SMTP DATA with more") << QByteArray("DATA secret") << false << QByteArray("***");
    }

    void loginLinesForTrace()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, imap);
        QFETCH(QByteArray, shown);
        // The view borrows line's bytes, and line lives until the comparison ends.
        const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
        QCOMPARE(QByteArray::fromStdString(imap ? ImapLoginLineForTrace(text) : SmtpLineForTrace(text)), shown);
    }
};

// The Q_OBJECT class is defined in this .cpp, so the moc output is included at the end.
// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestImapProtocol)
#include "test_mailagent_imap_protocol.moc"
