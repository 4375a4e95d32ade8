// Agent.ini reading and writing with Windows profile semantics, and the Windows-1250 code page.
#include "base/Cp1250.h"
#include "base/IniFile.h"

#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace orvex;

namespace {
// Czech letters in UTF-8 source and their Windows-1250 bytes, in the same order.
const QString CzechLetters = QStringLiteral("ěščřžýáíéúůťďňóĚŠČŘŽÝÁÍÉÚŮŤĎŇÓ");
// Used as the exact expected bytes of written files and of ToCp1250 output; cp1250Czech checks
// that its length equals CzechLetters' length, so each letter maps to exactly one byte.
const QByteArray CzechCp1250(
    "\xEC\x9A\xE8\xF8\x9E\xFD\xE1\xED\xE9\xFA\xF9\x9D\xEF\xF2\xF3"
    "\xCC\x8A\xC8\xD8\x8E\xDD\xC1\xCD\xC9\xDA\xD9\x8D\xCF\xD2\xD3");

// The UTF-8 byte order mark. TextLines strips every leading copy of it, and
// writingAKeyChangesNoOtherKey checks that a written file starts with it exactly when the original
// did.
const QByteArray Bom("\xEF\xBB\xBF");

// The file's lines as text, decoded on their own (byte order marks, else strict UTF-8,
// else Windows-1250), each with its terminator.
QStringList TextLines(QByteArray bytes)
{
    // Filled by one of two decoding paths; the chosen encoding applies to the whole file, never
    // line by line.
    QString text;
    if (bytes.startsWith(Bom)) {
        // Every leading mark is removed, not only the first, so a file with stacked marks (the
        // three-mark row) still yields a first line that begins with its section header.
        while (bytes.startsWith(Bom))
            bytes.remove(0, Bom.size());
        // ConvertInitialBom makes the decoder turn a leading mark into U+FEFF instead of skipping
        // it; the loop above has already removed all leading marks, so nothing is lost or hidden
        // here.
        text = QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom)(bytes);
    } else {
        QStringDecoder utf8(QStringConverter::Utf8);
        text = utf8(bytes);
        // The stateful decoder records any invalid sequence, and one error anywhere sends the
        // whole file to Windows-1250, mirroring a reader that decides the encoding for the entire
        // file.
        if (utf8.hasError())
            text = FromCp1250(bytes);
    }
    QStringList lines;
    qsizetype start = 0;
    // Splits on LF only and keeps it in each line, so CRLF lines end in \r\n and an unterminated
    // last line has no break; comparing these strings therefore also compares terminators. Empty
    // text gives no lines.
    while (start < text.size()) {
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), start);
        // With no further LF the rest of the text is the last line; for example "a\nb" gives "a\n"
        // and then "b".
        const qsizetype end = nl < 0 ? text.size() : nl + 1;
        lines << text.mid(start, end - start);
        start = end;
    }
    return lines;
}

// True when `after` is `before` with some lines inserted, each of them one of `added`.
bool OnlyInserted(const QStringList& before, const QStringList& after, const QStringList& added)
{
    // b walks through before in step with after. A line equal to the next unmatched original line
    // consumes it; any other line must be one of added. The match is greedy, so an added line
    // equal to the next original line counts as that original.
    qsizetype b = 0;
    for (const QString& line : after) {
        if (b < before.size() && line == before.at(b))
            ++b;
        else if (!added.contains(line))
            return false;
    }
    // All original lines must be matched, in order. For example, before {A,B} with after {A,X,B}
    // and added {X} gives true, while after {A,X} leaves B unmatched and gives false.
    return b == before.size();
}
}  // namespace

// Tests IniFile and the Windows-1250 conversion. Every case writes its input into one temporary
// directory and checks both the values read back and the exact bytes left on disk.
class TestIniFile : public QObject {
    Q_OBJECT

private:
    // Shared by all cases and removed with the test object. Cases reuse file names, and writeFile
    // truncates, so each case starts from its own bytes.
    QTemporaryDir dir;

    // Aborts the whole run with qFatal when the file cannot be created, because every check that
    // follows depends on it. Returns the full path for IniFile.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(path));
        f.write(bytes);
        return path;
    }

    // Returns a marker text instead of an empty array when the file cannot be opened, so a
    // comparison against expected content fails visibly rather than matching an empty file.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return f.readAll();
    }

private slots:
    // Every case writes into dir, so an unusable temporary directory stops the run before any case
    // starts.
    void initTestCase() { QVERIFY(dir.isValid()); }

    void readString_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");

        // Holds duplicates on purpose: Port appears twice in [Set] and again in [SET], and only
        // [SET] has Later. The rows show that only the first matching section is searched and that
        // its first Port wins.
        const QByteArray ini =
            "; comment line\r\n"
            "[Set]\r\n"
            "Port=COM1:9600,E,7,2\r\n"
            "  IPPort  =  5000  \r\n"
            "Port=COM9:19200,N,8,1\r\n"
            "UctFile=\r\n"
            "; Hidden=1\r\n"
            "# Hash=1\r\n"
            "junk line without equals\r\n"
            "[log]\r\n"
            "TCP/IP_In=0\r\n"
            "Com_In = 1\r\n"
            "[SET]\r\n"
            "Later=yes\r\n"
            "Port=COM7\r\n";
        QTest::newRow("plain key") << ini << "Set" << "Port" << "COM1:9600,E,7,2";
        QTest::newRow("section and key ignore case") << ini << "sEt" << "PORT" << "COM1:9600,E,7,2";
        QTest::newRow("blanks around key and value trimmed") << ini << "Set" << "IPPort" << "5000";
        QTest::newRow("empty value is a value") << ini << "Set" << "UctFile" << "";
        QTest::newRow("key with a slash") << ini << "Log" << "TCP/IP_In" << "0";
        QTest::newRow("key in a later section") << ini << "LOG" << "com_in" << "1";
        // Later exists only under the second, upper-case copy of the section, so a reader that
        // stops at the first matching section returns the default.
        QTest::newRow("only the first matching section counts") << ini << "Set" << "Later" << "<def>";
        // Lines starting with ';' or '#' are never parsed as key=value, even though they contain
        // '='.
        QTest::newRow("semicolon comment is no key") << ini << "Set" << "; Hidden" << "<def>";
        QTest::newRow("hash comment is no key") << ini << "Set" << "# Hash" << "<def>";
        QTest::newRow("key of another section") << ini << "Set" << "Com_In" << "<def>";
        QTest::newRow("missing section") << ini << "Timer" << "Interval" << "<def>";
        // Only the first '=' splits the key from the value; the rest stays in the value.
        QTest::newRow("value with '=' inside") << QByteArray("[M602]\nHeslo=a=b\n") << "M602" << "Heslo" << "a=b";
        QTest::newRow("file without final line break") << QByteArray("[Set]\nPort=COM3") << "Set" << "Port" << "COM3";
        // Both the blanks outside the brackets and the blanks around the name inside them are
        // trimmed.
        QTest::newRow("blanks around section name") << QByteArray("  [ Set ]  \nPort=COM4\n") << "Set" << "Port" << "COM4";
    }

    // Each row gets a fresh file and object. Load must succeed before any read, and the "<def>"
    // default makes a fallback distinguishable from a real empty value.
    void readString()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        IniFile ini(writeFile("read.ini", content));
        QVERIFY(ini.Load());
        QCOMPARE(ini.ReadString(section, key, "<def>"), expected);
    }

    void readInteger_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("expected");  // -77 is the default, so a fallback is visible
        QTest::addColumn<int>("asBool");    // 0 or 1, or -1 for "the default"

        QTest::newRow("decimal") << "1234" << 1234 << 1;
        QTest::newRow("zero") << "0" << 0 << 0;
        QTest::newRow("leading zeros") << "007" << 7 << 1;
        QTest::newRow("negative") << "-15" << -15 << 1;
        QTest::newRow("plus sign") << "+15" << 15 << 1;
        QTest::newRow("hex lower") << "0x1f" << 31 << 1;
        QTest::newRow("hex upper") << "0X4D2" << 1234 << 1;
        QTest::newRow("hex zero") << "0x0" << 0 << 0;
        // Hex is read as 32 bits and reinterpreted as signed, so all ones gives -1.
        QTest::newRow("hex all ones") << "0xFFFFFFFF" << -1 << 1;
        QTest::newRow("largest int") << "2147483647" << 2147483647 << 1;
        QTest::newRow("smallest int") << "-2147483648" << int(-2147483647 - 1) << 1;
        // One past INT_MAX is out of range and falls back to the default instead of wrapping.
        QTest::newRow("too large") << "2147483648" << -77 << -1;
        QTest::newRow("hex too long") << "0x100000000" << -77 << -1;
        QTest::newRow("empty") << "" << -77 << -1;
        QTest::newRow("letters") << "abc" << -77 << -1;
        QTest::newRow("trailing garbage") << "12abc" << -77 << -1;
        QTest::newRow("inner blank") << "1 2" << -77 << -1;
        QTest::newRow("bare 0x") << "0x" << -77 << -1;
        QTest::newRow("bad hex digit") << "0x1G" << -77 << -1;
        // A sign is accepted only before decimal digits, never before 0x.
        QTest::newRow("signed hex") << "-0x10" << -77 << -1;
        QTest::newRow("sign alone") << "-" << -77 << -1;
        QTest::newRow("fraction") << "1.5" << -77 << -1;
        QTest::newRow("word true") << "true" << -77 << -1;
    }

    // ReadBool is checked with both defaults so that a fallback and a parsed value can be told
    // apart. For asBool -1 each call returns its own default; otherwise every nonzero integer in
    // the table reads as true. Missing keys give the defaults.
    void readInteger()
    {
        QFETCH(QString, value);
        QFETCH(int, expected);
        QFETCH(int, asBool);
        // Blanks around '=' show that the value is trimmed before the number is parsed.
        IniFile ini(writeFile("int.ini", "[Timer]\r\nValue = " + value.toUtf8() + "\r\n"));
        QVERIFY(ini.Load());
        QCOMPARE(ini.ReadInteger("Timer", "Value", -77), expected);
        QCOMPARE(ini.ReadBool("Timer", "Value", true), asBool == -1 ? true : asBool == 1);
        QCOMPARE(ini.ReadBool("Timer", "Value", false), asBool == -1 ? false : asBool == 1);
        QCOMPARE(ini.ReadInteger("Timer", "Missing", 600), 600);
        QCOMPARE(ini.ReadBool("Timer", "Missing", true), true);
    }

    void missingFile()
    {
        // The parent directory does not exist either, so nothing can be created at this path.
        const QString path = dir.filePath("nowhere/Agent.ini");
        IniFile ini(path);
        QVERIFY(!ini.Exists());
        QVERIFY(!ini.Load());
        QCOMPARE(ini.ReadString("Set", "Port", "COM2:19200,N,8,1"), QString("COM2:19200,N,8,1"));
        QCOMPARE(ini.ReadInteger("Set", "IPPort", 1234), 1234);
        QCOMPARE(ini.ReadBool("Set", "ReadUct", true), true);
        // The directory does not exist either, so writing fails and creates nothing.
        QVERIFY(!ini.WriteString("Set", "Port", "COM1"));
        QVERIFY(!QFile::exists(path));

        // A missing file inside an existing directory; an empty default comes back empty.
        IniFile another(dir.filePath("does-not-exist.ini"));
        QVERIFY(!another.Exists());
        QVERIFY(!another.Load());
        QVERIFY(another.ReadString("Set", "Port", "").isEmpty());
    }

    void write_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");

        // A CRLF file with a blank line and a comment between sections. The rows below show where
        // new keys go: after the last key of their section, ahead of the blank line and the
        // comment that follow it.
        const QByteArray ini =
            "; Orvex Agent\r\n"
            "[Set]\r\n"
            "Port = COM2:19200,N,8,1   \r\n"
            "Unknown=keep me\r\n"
            "\r\n"
            "# about logging\r\n"
            "[Log]\r\n"
            "Com_In=1\r\n"
            "TCP/IP_In=1\r\n";
        QTest::newRow("replace value, keep spacing") << ini << "Set" << "Port" << "COM1:9600,E,7,2"
            << QByteArray("; Orvex Agent\r\n[Set]\r\nPort = COM1:9600,E,7,2   \r\nUnknown=keep me\r\n\r\n"
                          "# about logging\r\n[Log]\r\nCom_In=1\r\nTCP/IP_In=1\r\n");
        QTest::newRow("names ignore case when replacing") << ini << "LOG" << "tcp/ip_in" << "0"
            << QByteArray("; Orvex Agent\r\n[Set]\r\nPort = COM2:19200,N,8,1   \r\nUnknown=keep me\r\n\r\n"
                          "# about logging\r\n[Log]\r\nCom_In=1\r\nTCP/IP_In=0\r\n");
        // IPPort goes right after "Unknown=keep me", ahead of the blank line and the comment that
        // precede [Log].
        QTest::newRow("new key after the section's last key") << ini << "Set" << "IPPort" << "5000"
            << QByteArray("; Orvex Agent\r\n[Set]\r\nPort = COM2:19200,N,8,1   \r\nUnknown=keep me\r\nIPPort=5000\r\n\r\n"
                          "# about logging\r\n[Log]\r\nCom_In=1\r\nTCP/IP_In=1\r\n");
        QTest::newRow("new key in the last section") << ini << "Log" << "Extent" << "1"
            << QByteArray("; Orvex Agent\r\n[Set]\r\nPort = COM2:19200,N,8,1   \r\nUnknown=keep me\r\n\r\n"
                          "# about logging\r\n[Log]\r\nCom_In=1\r\nTCP/IP_In=1\r\nExtent=1\r\n");
        // A missing section is appended at the end after an empty line, using the file's CRLF.
        QTest::newRow("missing section at the end") << ini << "Timer" << "MaxTick" << "12"
            << QByteArray("; Orvex Agent\r\n[Set]\r\nPort = COM2:19200,N,8,1   \r\nUnknown=keep me\r\n\r\n"
                          "# about logging\r\n[Log]\r\nCom_In=1\r\nTCP/IP_In=1\r\n\r\n[Timer]\r\nMaxTick=12\r\n");
        QTest::newRow("empty value replaced") << QByteArray("[Set]\nUctFile=\nReadUct=1\n") << "Set" << "UctFile" << "DATA.NEW"
            << QByteArray("[Set]\nUctFile=DATA.NEW\nReadUct=1\n");
        QTest::newRow("only the first occurrence changes") << QByteArray("[Set]\nPort=A\nPort=B\n[set]\nPort=C\n") << "Set" << "Port" << "X"
            << QByteArray("[Set]\nPort=X\nPort=B\n[set]\nPort=C\n");
        // A section with no keys gets the new key right after its header, ahead of the comment.
        QTest::newRow("section without keys") << QByteArray("[M602]\n; nothing yet\n[Set]\nPort=1\n") << "M602" << "Uzivatel" << "admin"
            << QByteArray("[M602]\nUzivatel=admin\n; nothing yet\n[Set]\nPort=1\n");
        // New lines follow the file's own ending, so an LF-only file receives LF lines.
        QTest::newRow("LF file stays LF") << QByteArray("[Set]\nPort=1\n") << "Trapy" << "Subject" << "x"
            << QByteArray("[Set]\nPort=1\n\n[Trapy]\nSubject=x\n");
        // When the file lacks a final break, the old last line gets CRLF before the new key, and
        // the new key itself is left without one.
        QTest::newRow("no final line break, new key") << QByteArray("[Set]\r\nPort=1") << "Set" << "IPPort" << "2"
            << QByteArray("[Set]\r\nPort=1\r\nIPPort=2");
        // A new section, by contrast, ends with a line break.
        QTest::newRow("no final line break, new section") << QByteArray("[Set]\r\nPort=1") << "Log" << "Extent" << "0"
            << QByteArray("[Set]\r\nPort=1\r\n\r\n[Log]\r\nExtent=0\r\n");
        // Replacing a value keeps that line's own terminator, here LF in a file that also has
        // CRLF.
        QTest::newRow("mixed line endings kept") << QByteArray("[Set]\nPort=1\r\nIPPort=2\n") << "Set" << "IPPort" << "3"
            << QByteArray("[Set]\nPort=1\r\nIPPort=3\n");
        // A line break inside a value becomes a blank, so the value stays on one line and reads
        // back flattened.
        QTest::newRow("line break in value flattened") << QByteArray("[Trapy]\nZpravaComOn=a\n") << "Trapy" << "ZpravaComOn" << "one\ntwo"
            << QByteArray("[Trapy]\nZpravaComOn=one two\n");
        // An empty file has no ending to follow and defaults to CRLF.
        QTest::newRow("empty file") << QByteArray() << "Set" << "Port" << "COM1"
            << QByteArray("[Set]\r\nPort=COM1\r\n");
    }

    // Checks the exact bytes on disk, then checks that both the writing object and a freshly
    // loaded one read the value back.
    void write()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        const QString path = writeFile("write.ini", before);
        IniFile ini(path);
        QVERIFY(ini.Load());
        QVERIFY(ini.WriteString(section, key, value));
        QCOMPARE(readFile(path), after);
        // The object reads what it wrote, and so does a fresh one.
        const QString flat = QString(value).replace('\n', ' ');
        QCOMPARE(ini.ReadString(section, key, "<def>"), flat);
        IniFile again(path);
        QVERIFY(again.Load());
        QCOMPARE(again.ReadString(section, key, "<def>"), flat);
    }

    void writeRejectsNamesThatBreakTheFile_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::newRow("empty key") << "Set" << "";
        QTest::newRow("blank section") << "  " << "Port";
        QTest::newRow("key with '='") << "Set" << "a=b";
        QTest::newRow("comment key") << "Set" << ";Port";
        QTest::newRow("section with ']'") << "Se]t" << "Port";
        QTest::newRow("key with line break") << "Set" << "Po\nrt";
        QTest::newRow("key with NUL") << "Set" << (QStringLiteral("Po") + QChar(0) + QStringLiteral("rt"));
        QTest::newRow("section with NUL") << (QStringLiteral("S") + QChar(0) + QStringLiteral("et")) << "Port";
    }

    // Each rejected name would change the file's structure if it were written. The check is that
    // WriteString returns false and the file's bytes stay unchanged.
    void writeRejectsNamesThatBreakTheFile()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        const QByteArray before("[Set]\r\nPort=COM2\r\n");
        const QString path = writeFile("names.ini", before);
        IniFile ini(path);
        QVERIFY(!ini.WriteString(section, key, "v"));
        QCOMPARE(readFile(path), before);
    }

    // Starts without a file: the first typed write creates it with CRLF lines. Bools are written
    // as 1 and 0, and integers keep their sign.
    void typedWritersAndWriteIniString()
    {
        const QString path = dir.filePath("typed.ini");
        QFile::remove(path);
        IniFile ini(path);
        QVERIFY(!ini.Exists());
        QVERIFY(ini.WriteInteger("Set", "IPPort", -5000));
        QVERIFY(ini.WriteBool("Set", "ReadUct", true));
        QVERIFY(ini.WriteBool("Set", "SendUct", false));
        // The free function writes straight to the file, around ini's own state.
        QVERIFY(WriteIniString(path, "Set", "Port", "/dev/pts/7:19200,N,8,1"));
        QVERIFY(ini.Exists());
        QCOMPARE(readFile(path), QByteArray("[Set]\r\nIPPort=-5000\r\nReadUct=1\r\nSendUct=0\r\nPort=/dev/pts/7:19200,N,8,1\r\n"));
        // WriteIniString went around the object; its next write still keeps that key.
        QVERIFY(ini.WriteInteger("Set", "MaxCache", 0));
        // Reloading reads back all five keys, including Port, which was written around the object.
        QVERIFY(ini.Load());
        QCOMPARE(ini.ReadString("Set", "Port", ""), QString("/dev/pts/7:19200,N,8,1"));
        QCOMPARE(ini.ReadInteger("Set", "IPPort", 0), -5000);
        QCOMPARE(ini.ReadBool("Set", "ReadUct", false), true);
        QCOMPARE(ini.ReadBool("Set", "SendUct", true), false);
        QCOMPARE(ini.ReadInteger("Set", "MaxCache", 110), 0);
    }

    void cp1250FileStaysCp1250()
    {
        // "Zpráva: spojení obnoveno" and a Czech comment, in Windows-1250.
        const QByteArray before =
            "; Nastaven\xED agenta\r\n"
            "[Trapy]\r\n"
            "ZpravaComOn=Spojen\xED obnoveno\r\n"
            "ZpravaComOff=Spojen\xED p\xF8" "eru\x9A" "eno\r\n"
            "Subject=Hl\xE1\x9A" "en\xED\r\n";
        const QString path = writeFile("cp1250.ini", before);
        IniFile ini(path);
        QVERIFY(ini.Load());
        // The file fails strict UTF-8 decoding, so IsUtf8 reports false.
        QVERIFY(!ini.IsUtf8());
        QCOMPARE(ini.ReadString("Trapy", "ZpravaComOff", ""), QStringLiteral("Spojení přerušeno"));
        QCOMPARE(ini.ReadString("Trapy", "Subject", ""), QStringLiteral("Hlášení"));

        // The new value is encoded in Windows-1250 as well. Only that value's bytes change; the
        // comment and every other line stay byte for byte.
        QVERIFY(ini.WriteString("Trapy", "ZpravaComOn", QStringLiteral("Ústředna opět odpovídá")));
        QByteArray expected = before;
        expected.replace("Spojen\xED obnoveno", "\xDAst\xF8" "edna op\xECt odpov\xED" "d\xE1");
        QCOMPARE(readFile(path), expected);

        // A fresh object reloads the file and still detects Windows-1250.
        IniFile again(path);
        QVERIFY(again.Load());
        QVERIFY(!again.IsUtf8());
        QCOMPARE(again.ReadString("Trapy", "ZpravaComOn", ""), QStringLiteral("Ústředna opět odpovídá"));
    }

    void utf8FileStaysUtf8_data()
    {
        QTest::addColumn<QByteArray>("bom");
        QTest::newRow("without BOM") << QByteArray();
        QTest::newRow("with BOM") << QByteArray("\xEF\xBB\xBF");
    }

    // With or without a BOM the file is UTF-8 by content. The written value is UTF-8, and the BOM
    // stays at the front.
    void utf8FileStaysUtf8()
    {
        QFETCH(QByteArray, bom);
        const QByteArray before = bom + QStringLiteral("; Nastavení agenta\n[Trapy]\nSubject=Hlášení\nZpravaComOn=x\n").toUtf8();
        const QString path = writeFile("utf8.ini", before);
        IniFile ini(path);
        QVERIFY(ini.Load());
        QVERIFY(ini.IsUtf8());
        QCOMPARE(ini.ReadString("Trapy", "Subject", ""), QStringLiteral("Hlášení"));
        QVERIFY(ini.WriteString("Trapy", "ZpravaComOn", QStringLiteral("Žluťoučký kůň")));
        QCOMPARE(readFile(path),
                 bom + QStringLiteral("; Nastavení agenta\n[Trapy]\nSubject=Hlášení\nZpravaComOn=Žluťoučký kůň\n").toUtf8());
    }

    // Every key of a file is written in turn with values of every kind; after the write a
    // fresh reader sees the new value under that key and every other key exactly as before,
    // and the file keeps its comments, line endings and byte order mark.
    void writingAKeyChangesNoOtherKey_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("keys");  // "Section/Key", read before and after each write

        // "ŘŠ" and "čšť" in Windows-1250 (D8 8A, E8 9A 9D) happen to be valid UTF-8; the
        // file is told apart from UTF-8 only by the accounting file's name.
        QTest::newRow("Windows-1250, one value not UTF-8")
            << QByteArray("[Set]\r\nUctFile=\xDA\xE8t\xE1rna.new\r\nPort=COM2:19200,N,8,1\r\n"
                          "[Trapy]\r\nSubject=\xD8\x8A\r\nZpravaComOn=\xE8\x9A\x9D\r\n")
            << QStringList{"Set/UctFile", "Set/Port", "Trapy/Subject", "Trapy/ZpravaComOn"};
        // LF line endings, with comment lines before and between the sections.
        QTest::newRow("Windows-1250, comments, LF")
            << QByteArray("; Nastaven\xED agenta\n[M602]\nUzivatel=Dvo\xF8\xE1k\nHeslo=\xC8\x8A\n"
                          "# konec\n[Trapy]\nZpravaComOff=Spojen\xED p\xF8" "eru\x9A" "eno\n")
            << QStringList{"M602/Uzivatel", "M602/Heslo", "Trapy/ZpravaComOff"};
        QTest::newRow("UTF-8 without BOM, CRLF")
            << QStringLiteral("; Nastavení\r\n[Trapy]\r\nSubject=Hlášení\r\nZpravaComOn=Ústředna odpovídá\r\n"
                              "[Set]\r\nUctFile=data.new\r\n").toUtf8()
            << QStringList{"Trapy/Subject", "Trapy/ZpravaComOn", "Set/UctFile"};
        // Writing ASCII over the only Czech value leaves an ASCII file: it reads the same.
        QTest::newRow("UTF-8, one value beyond ASCII")
            << QStringLiteral("[Set]\nUctFile=účty.new\nPort=COM1\n").toUtf8() << QStringList{"Set/UctFile", "Set/Port"};
        QTest::newRow("UTF-8 with BOM, LF")
            << Bom + QStringLiteral("[Set]\nPort=COM1\n; Účtování\nUctFile=účty.new\n").toUtf8()
            << QStringList{"Set/Port", "Set/UctFile"};
        // Stacked marks are all taken off: the first line is a section header before and after.
        QTest::newRow("UTF-8 with the byte order mark three times")
            << Bom + Bom + Bom + QStringLiteral("[Set]\nPort=COM1\nUctFile=účty.new\n").toUtf8()
            << QStringList{"Set/Port", "Set/UctFile"};
        // The last line has no terminator, so a write must not merge a new line into it.
        QTest::newRow("ASCII, no final line break")
            << QByteArray("[Log]\r\nCom_In=1\r\n[Set]\r\nPort=COM3")
            << QStringList{"Log/Com_In", "Set/Port"};
        // Keys repeat under differently cased section headers. Reads take the first matching
        // section, so Hidden and MaxCache must keep reading whatever they read before, and writes
        // must leave the later copies alone.
        QTest::newRow("duplicate keys, sections in another case")
            << QByteArray("[Set]\nPort=A\nPort=\xDA\xE8\n[set]\nPort=C\nHidden=\xD8\x8A\n[SET]\nMaxCache=5\n"
                          "[trapy]\nsubject=\xE8\x9A\x9D\n[TRAPY]\nSubject=druh\xFD\n")
            << QStringList{"Set/Port", "SET/Hidden", "Set/MaxCache", "Trapy/Subject"};
        // Blanks around keys and values, mixed CRLF and LF, and a blank line between sections.
        QTest::newRow("mixed line endings, blanks around values")
            << QByteArray("[Set]\r\n  Port  =  COM4  \nUctFile = \xDA\xE8ty \r\n\r\n[Log]\nExtent=1\r\n")
            << QStringList{"Set/Port", "Set/UctFile", "Log/Extent"};
        // An empty file has no keys, so only the two missing-key targets are written.
        QTest::newRow("empty file") << QByteArray() << QStringList{};
    }

    void writingAKeyChangesNoOtherKey()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, keys);
        // The empty QString() checks an empty value, and "a=b;c" checks that '=' and ';' inside a
        // value survive.
        const QStringList values = {
            QStringLiteral("COM1:9600,E,7,2"),   // ASCII
            QStringLiteral("Účtárna ústředny"),  // Czech, not UTF-8 in Windows-1250
            QStringLiteral("ŘŠ čšť"),            // Czech whose Windows-1250 bytes pass for UTF-8
            QStringLiteral("Ĺľ"),
            QStringLiteral("señor Жук"),         // outside the code page
            QStringLiteral("a=b;c"),
            QString(),
        };
        // Written too: a key missing from its section and a section missing from the file.
        const QStringList written = keys + QStringList{"Set/NewKey", "Nova/Klic"};
        // The same path is used in every iteration; writeFile restores the original bytes before
        // each write, so writes never accumulate.
        const QString path = dir.filePath("property.ini");
        for (const QString& target : written) {
            for (const QString& value : values) {
                writeFile("property.ini", content);
                IniFile before(path);
                before.Load();
                // A snapshot of every listed key taken before the write with the same read rules,
                // so duplicates and oddly cased sections compare like for like.
                QMap<QString, QString> expected;
                for (const QString& k : keys)
                    expected[k] = before.ReadString(k.section('/', 0, 0), k.section('/', 1), "<def>");

                const QString section = target.section('/', 0, 0), key = target.section('/', 1);
                // WriteString is called on an object that was never loaded, and the checks below
                // still expect every other line to be preserved.
                IniFile writer(path);
                QVERIFY(writer.WriteString(section, key, value));

                const QString what = target + " = \"" + value + "\"";
                IniFile after(path);
                QVERIFY(after.Load());
                // The value reads back exactly, including the empty one and the one outside the
                // code page.
                QCOMPARE(after.ReadString(section, key, "<def>"), value);
                for (const QString& k : keys) {
                    // Skips the target itself, compared without case because section and key names
                    // ignore case.
                    if (k.compare(target, Qt::CaseInsensitive) == 0)
                        continue;
                    QVERIFY2(after.ReadString(k.section('/', 0, 0), k.section('/', 1), "<def>") == expected[k],
                             qPrintable(what + ": " + k + " became \""
                                        + after.ReadString(k.section('/', 0, 0), k.section('/', 1), "<def>") + "\""));
                }

                // Every other line is kept as text, with its terminator; a byte order mark stays.
                const QByteArray bytes = readFile(path);
                // A byte order mark is neither added nor removed.
                QCOMPARE(bytes.startsWith(Bom), content.startsWith(Bom));
                const QStringList linesBefore = TextLines(content), linesAfter = TextLines(bytes);
                // Whether the key already existed decides which line check applies: a replacement
                // may change at most one line, while an insertion may only add lines.
                const bool replaced = before.ReadString(section, key, "<def>") != "<def>";
                if (replaced) {
                    QCOMPARE(linesAfter.size(), linesBefore.size());
                    // The line count must stay the same; at most one line may differ, and that
                    // line must keep its CRLF or LF ending.
                    int changed = 0;
                    for (qsizetype i = 0; i < linesBefore.size(); ++i) {
                        if (linesAfter.at(i) == linesBefore.at(i))
                            continue;
                        ++changed;
                        QVERIFY2(linesAfter.at(i).endsWith("\r\n") == linesBefore.at(i).endsWith("\r\n")
                                     && linesAfter.at(i).endsWith("\n") == linesBefore.at(i).endsWith("\n"),
                                 qPrintable(what));
                    }
                    QVERIFY2(changed <= 1, qPrintable(what));
                } else {
                    // New lines are expected to use CRLF when the file has any CRLF, is empty, or
                    // has no LF at all, and LF otherwise; for example "a\nb\r\n" counts as CRLF.
                    const QString eol = content.contains("\r\n") || content.isEmpty() || !content.contains('\n')
                                            ? QStringLiteral("\r\n") : QStringLiteral("\n");
                    // The allowed inserted lines: a blank separator, the section header, and the
                    // key line with a terminator, or without one when it becomes the file's
                    // unterminated last line.
                    const QStringList added = {eol, "[" + section + "]" + eol, key + "=" + value + eol,
                                               key + "=" + value};
                    // A last line without a terminator gets one when a line follows it.
                    QStringList terminated = linesBefore;
                    if (!terminated.isEmpty() && !terminated.last().endsWith('\n'))
                        terminated.last() += eol;
                    // Either the original lines appear unchanged, or the old unterminated last
                    // line gained a terminator because something now follows it.
                    QVERIFY2(OnlyInserted(linesBefore, linesAfter, added) || OnlyInserted(terminated, linesAfter, added),
                             qPrintable(what + "\n" + linesAfter.join("|")));
                }
            }
        }
    }

    void writingKeepsTheEncodingWherePossible_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("Windows-1250 stays, Czech value")
            << QByteArray("[Set]\r\nUctFile=\xDA\xE8ty\r\n") << QStringLiteral("Účtárna")
            << QByteArray("[Set]\r\nUctFile=\xDA\xE8t\xE1rna\r\n");
        // The row name states the case: once the only non-UTF-8 value is replaced, the rest would
        // pass as UTF-8, so the whole file is rewritten in UTF-8, with Port's existing text
        // re-encoded as shown.
        QTest::newRow("Windows-1250 that would pass for UTF-8 goes over to UTF-8")
            << QByteArray("[Set]\r\nUctFile=\xDA\xE8ty\r\nPort=\xD8\x8A\r\n") << QStringLiteral("data.new")
            << QStringLiteral("[Set]\r\nUctFile=data.new\r\nPort=ŘŠ\r\n").toUtf8();
        // A new value whose Windows-1250 bytes would pass as UTF-8 makes the file UTF-8 instead.
        QTest::newRow("new value that would pass for UTF-8")
            << QByteArray("[Set]\r\nPort=COM2\r\n") << QStringLiteral("Ĺľ")
            << QStringLiteral("[Set]\r\nPort=COM2\r\nUctFile=Ĺľ\r\n").toUtf8();
        // A character that Windows-1250 lacks forces UTF-8, and the existing Windows-1250 value is
        // converted along with it.
        QTest::newRow("value outside the code page")
            << QByteArray("[Set]\nPort=\xDA\xE8\n") << QStringLiteral("/data/señor.new")
            << QStringLiteral("[Set]\nPort=Úč\nUctFile=/data/señor.new\n").toUtf8();
        QTest::newRow("UTF-8 stays, ASCII value")
            << QStringLiteral("[Set]\nUctFile=účty\nPort=Šč\n").toUtf8() << QStringLiteral("x")
            << QByteArray("[Set]\nUctFile=x\nPort=\xC5\xA0\xC4\x8D\n");
        // An all-ASCII file counts as Windows-1250, so a Czech value is written in that code page.
        QTest::newRow("ASCII file, Czech value: Windows-1250")
            << QByteArray("[Set]\r\nPort=COM2\r\n") << QStringLiteral("čty")
            << QByteArray("[Set]\r\nPort=COM2\r\nUctFile=\xE8ty\r\n");
        // NUL is written as a blank; a NUL byte in the file would make Load refuse it, as
        // unreadableFile shows.
        QTest::newRow("NUL in a value becomes a blank")
            << QByteArray("[Set]\nUctFile=a\n") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
            << QByteArray("[Set]\nUctFile=a b\n");
    }

    // Uses the free WriteIniString on a file that no object has loaded.
    void writingKeepsTheEncodingWherePossible()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        const QString path = writeFile("encoding.ini", content);
        QVERIFY(WriteIniString(path, "Set", "UctFile", value));
        QCOMPARE(readFile(path), after);
    }

    void unreadableFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        // The reasons are the exact texts ReadError returns. The two binary rows report the
        // zero-based position of the first NUL byte: in "[Set]\r\n\0…" that byte is at 7, and
        // after FF FE '[' it is at 3.
        QTest::newRow("directory") << "dir" << "je to adresář";
        QTest::newRow("no permission") << "unreadable" << "chybí právo ke čtení";
        QTest::newRow("NUL bytes") << "binary" << "není to text (bajt 0 na pozici 7)";
        QTest::newRow("UTF-16") << "utf16" << "není to text (bajt 0 na pozici 3)";
        QTest::newRow("named pipe") << "fifo" << "není to obyčejný soubor";
    }

    // A configuration that is there but cannot be read: the reason, the defaults, and a
    // write that refuses to put a file of one key in its place.
    void unreadableFile()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString path = dir.filePath("unreadable-" + kind);
        QByteArray bytes;
        if (kind == "dir") {
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "fifo") {
            QFile::remove(path);
            // mkfifo makes a named pipe, which exists but is not a regular file.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            // Permission bits do not stop root, so under root this row would load without error.
            if (kind == "unreadable" && ::geteuid() == 0)
                QSKIP("root reads every file; the agent's own test runs this case as another user");
            // The lengths 20 and 12 are given explicitly because the literals contain NUL bytes,
            // which would otherwise end the QByteArray at the first NUL.
            bytes = kind == "binary" ? QByteArray("[Set]\r\n\0Port=COM1\r\n", 20)
                                     : QByteArray("\xFF\xFE[\0S\0e\0t\0]\0", 12);
            writeFile("unreadable-" + kind, bytes);
            if (kind == "unreadable")
                QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        IniFile ini(path);
        QVERIFY(!ini.Load());
        QCOMPARE(ini.ReadError(), reason);
        QCOMPARE(ini.ReadString("Set", "Port", "COM2:19200,N,8,1"), QString("COM2:19200,N,8,1"));
        QCOMPARE(ini.ReadInteger("Set", "IPPort", 1234), 1234);
        // Both write paths refuse, so an existing file that could not be read is never replaced by
        // a file holding only the new key.
        QVERIFY(!ini.WriteString("Set", "Port", "COM1"));
        QVERIFY(!WriteIniString(path, "Set", "Port", "COM1"));
        if (!bytes.isEmpty()) {
            // Read permission is restored first so that readFile can show the original bytes are
            // untouched.
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            QCOMPARE(readFile(path), bytes);
        }
        // A missing file is no error: it has no reason, and writing creates it.
        IniFile missing(dir.filePath("missing-" + kind + ".ini"));
        // Load returns false for a missing file too, so ReadError is what tells a missing file
        // from an unreadable one.
        QVERIFY(!missing.Load());
        QVERIFY(missing.ReadError().isEmpty());
    }

    void encodingIsDecidedByContent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QString>("value");
        // Pure ASCII reports false: a file with no bytes beyond ASCII is treated as Windows-1250.
        QTest::newRow("ASCII only") << QByteArray("[Set]\nName=COM2\n") << false << "COM2";
        QTest::newRow("Windows-1250 letters") << QByteArray("[Set]\nName=\x8A\xE8\n") << false << QStringLiteral("Šč");
        QTest::newRow("UTF-8 letters") << QStringLiteral("[Set]\nName=Šč\n").toUtf8() << true << QStringLiteral("Šč");
        // Looks like UTF-8 at first, but the lead byte lacks its continuation.
        QTest::newRow("truncated UTF-8 sequence") << QByteArray("[Set]\nName=\xC5\n") << false << QStringLiteral("Ĺ");
        // Strict UTF-8 rejects an overlong form, so the bytes are read one by one as Windows-1250.
        QTest::newRow("overlong UTF-8") << QByteArray("[Set]\nName=\xC1\x81\n") << false << (QStringLiteral("Á") + QChar(0x81));
        // An encoded surrogate is invalid UTF-8 as well and falls back the same way.
        QTest::newRow("UTF-8 surrogate") << QByteArray("[Set]\nName=\xED\xA0\x80\n") << false << QStringLiteral("í\u00A0€");
    }

    // Whichever encoding was detected, appending a key must not re-encode the existing content;
    // every row uses LF, so the new line ends with LF too.
    void encodingIsDecidedByContent()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, utf8);
        QFETCH(QString, value);
        const QString path = writeFile("detect.ini", content);
        IniFile ini(path);
        QVERIFY(ini.Load());
        QCOMPARE(ini.IsUtf8(), utf8);
        QCOMPARE(ini.ReadString("Set", "Name", "<def>"), value);
        // Writing another key leaves the existing bytes exactly as they were.
        QVERIFY(ini.WriteString("Set", "Other", "1"));
        QCOMPARE(readFile(path), content + "Other=1\n");
    }

    void asciiAndNewFilesAreWrittenInCp1250_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::newRow("new file") << false;
        QTest::newRow("ASCII file") << true;
    }

    // Both a missing file and an ASCII-only file end up in Windows-1250 when a Czech value is
    // written; the key is then read back under differently cased names.
    void asciiAndNewFilesAreWrittenInCp1250()
    {
        QFETCH(bool, exists);
        const QString path = dir.filePath("new.ini");
        QFile::remove(path);
        if (exists)
            writeFile("new.ini", "[Set]\r\nPort=COM2\r\n");
        QVERIFY(WriteIniString(path, "Trapy", "Subject", CzechLetters));
        const QByteArray bytes = readFile(path);
        // On failure the file's bytes are printed in hex.
        QVERIFY2(bytes.contains("Subject=" + CzechCp1250 + "\r\n"), bytes.toHex(' ').constData());
        IniFile ini(path);
        QVERIFY(ini.Load());
        QVERIFY(!ini.IsUtf8());
        QCOMPARE(ini.ReadString("trapy", "SUBJECT", ""), CzechLetters);
    }

    // Checks conversion both for the whole string and letter by letter, so a letter that converts
    // correctly only in context would show up, and checks that ASCII passes through unchanged.
    void cp1250Czech()
    {
        QCOMPARE(CzechLetters.size(), CzechCp1250.size());
        QCOMPARE(ToCp1250(CzechLetters), CzechCp1250);
        QCOMPARE(FromCp1250(CzechCp1250), CzechLetters);
        for (qsizetype i = 0; i < CzechLetters.size(); ++i)
            QCOMPARE(ToCp1250(CzechLetters.mid(i, 1)), CzechCp1250.mid(i, 1));
        QCOMPARE(ToCp1250(QStringLiteral("Neexistuje soubor Agent.ini")), QByteArray("Neexistuje soubor Agent.ini"));
    }

    void cp1250Unmappable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        // Characters without a Windows-1250 byte become '?'.
        QTest::newRow("Cyrillic") << QStringLiteral("aЖb") << QByteArray("a?b");
        QTest::newRow("Greek") << QStringLiteral("π") << QByteArray("?");
        QTest::newRow("Latin-1 letter outside the code page") << QStringLiteral("ñ") << QByteArray("?");
        // A surrogate pair counts as one character and becomes a single '?', not two.
        QTest::newRow("outside the basic plane is one character") << QStringLiteral("x\U0001F600y") << QByteArray("x?y");
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QByteArray("?");
        // Symbols that the code page does hold map to single bytes above 0x7F.
        QTest::newRow("euro and quotes") << QStringLiteral("€„“") << QByteArray("\x80\x84\x93");
    }

    void cp1250Unmappable()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(ToCp1250(text), bytes);
    }

    // All 256 bytes decode to 256 characters and encode back unchanged, so even the five undefined
    // bytes survive a round trip.
    void cp1250EveryByteRoundTrips()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(static_cast<char>(b));
        const QString text = FromCp1250(all);
        QCOMPARE(text.size(), 256);
        QCOMPARE(ToCp1250(text), all);
        // The upper half holds 128 different characters.
        QSet<QChar> seen;
        for (qsizetype i = 128; i < 256; ++i)
            seen.insert(text.at(i));
        // 128 distinct characters means no two upper-half bytes decode to the same one, which the
        // round trip above depends on.
        QCOMPARE(seen.size(), 128);
    }

    void cp1250AgreesWithIcu()
    {
        // An independent table, when Qt was built with ICU; the code page's five
        // undefined bytes are left out.
        QStringDecoder icu("windows-1250");
        // A Qt built without ICU may have no decoder for this name, in which case the case is
        // skipped.
        if (!icu.isValid())
            QSKIP("this Qt has no windows-1250 decoder");
        for (int b = 0x80; b < 0x100; ++b) {
            if (b == 0x81 || b == 0x83 || b == 0x88 || b == 0x90 || b == 0x98)
                continue;
            const QByteArray one(1, static_cast<char>(b));
            const QString expected = icu.decode(one);
            // Checked in both directions: decoding matches ICU, and encoding ICU's character gives
            // the same byte back.
            QCOMPARE(FromCp1250(one), expected);
            QCOMPARE(ToCp1250(expected), one);
        }
    }
};

// No GUI is needed: the macro creates a QCoreApplication and runs every private slot in
// declaration order.
QTEST_GUILESS_MAIN(TestIniFile)
#include "test_inifile.moc"
