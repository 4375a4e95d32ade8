// The settings model: which keys a new Agent.ini changes (by meaning, not by spelling),
// what is wrong with a file, and what a change of each key needs.
#include "engine/AgentSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvex;

namespace {

// Returns an empty path when the file can't be opened or is written short; callers pass the result
// straight to FromFile without checking it.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return QString();
    return path;
}

// "Section/Key" of each problem, in order.
QStringList where(const TSettingProblems& problems)
{
    // Lets problems be compared by where they are only, in the order found, leaving the reason
    // text out of the comparison.
    QStringList out;
    for (const TSettingProblem& p : problems)
        out << p.Section + "/" + p.Key;
    return out;
}

}  // namespace

class AgentSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void changedKeys_data();
    void changedKeys();
    void mailLibraryFileIsPartOfTheSettings();
    void engineProblems_data();
    void engineProblems();
    void unreadableOrMissingFileIsAProblem();
    void aDialogsValueReadsOverTheFile();
    void everyKeyOnceAndItsEffect();
};

// Changes are named "[Section] Key" with the table's spelling; values are compared by meaning, so
// 0x10 equals 16, section and key case is ignored, and 1 and 7 are both just "on".
void AgentSettingsTest::changedKeys_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QStringList>("changed");
    QTest::newRow("same file") << QByteArray("[Log]\nCom_In=1\n") << QByteArray("[Log]\nCom_In=1\n") << QStringList();
    // An empty file equals this one only because MaxTick=9 and UctFile=DATA.NEW are what those
    // keys read as when they are missing.
    QTest::newRow("missing key is its default") << QByteArray("[Timer]\nMaxTick=9\n[Set]\nUctFile=DATA.NEW\n") << QByteArray()
                                                << QStringList();
    QTest::newRow("a number by its meaning") << QByteArray("[Set]\nIPPort=0x10\n") << QByteArray("[Set]\nipport=16\n")
                                             << QStringList();
    QTest::newRow("a switch on is on") << QByteArray("[Log]\nExtent=1\n") << QByteArray("[LOG]\nExtent=7\n") << QStringList();
    QTest::newRow("a switch turned off") << QByteArray("[Log]\nTCP/IP_In=1\n") << QByteArray("[Log]\nTCP/IP_In=0\n")
                                         << QStringList{"[Log] TCP/IP_In"};
    // The result follows the table's order, not the file's: Port comes before AllowedClients, and
    // Trapy Subject comes last although it is written first.
    QTest::newRow("several, in the table's order")
        << QByteArray("[Set]\nAllowedClients=127.0.0.1\nPort=/dev/a:9600,N,8,1\n")
        << QByteArray("[Trapy]\nSubject=x\n[Set]\nAllowedClients=127.0.0.2\nPort=/dev/b:9600,N,8,1\n[Timer]\nInterval=50\n")
        << QStringList{"[Set] Port", "[Set] AllowedClients", "[Timer] Interval", "[Trapy] Subject"};
    // Text values are case-sensitive, unlike section and key names.
    QTest::newRow("a text is compared as it stands") << QByteArray("[Set]\nUctFile=data.new\n") << QByteArray("[Set]\nUctFile=DATA.NEW\n")
                                                     << QStringList{"[Set] UctFile"};
    QTest::newRow("a key the table lacks is not compared") << QByteArray("[Set]\nNoSuchKey=1\n") << QByteArray("[Set]\nNoSuchKey=2\n")
                                                           << QStringList();
}

void AgentSettingsTest::changedKeys()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QStringList, changed);
    QTemporaryDir dir;
    const TAgentSettings a = TAgentSettings::FromFile(writeFile(dir, "a.ini", before));
    const TAgentSettings b = TAgentSettings::FromFile(writeFile(dir, "b.ini", after));
    // Comparing the other way round must find the same number of changes, so no change is seen
    // from one side only.
    QCOMPARE(ChangedSettings(a, b), changed);
    QCOMPARE(ChangedSettings(b, a).size(), changed.size());
}

// The file named by CestaKeKonfiguraciMail602 is read into MailLibraryText, and any change in its
// content shows up as one entry named MailLibraryFileName().
void AgentSettingsTest::mailLibraryFileIsPartOfTheSettings()
{
    QTemporaryDir dir;
    const QString library = writeFile(dir, "agentqx.ini", "[smtp]\nhost=a\n");
    const QByteArray ini = "[M602]\nCestaKeKonfiguraciMail602=" + library.toUtf8() + "\n";
    const TAgentSettings first = TAgentSettings::FromFile(writeFile(dir, "Agent.ini", ini));
    QCOMPARE(first.MailLibraryText, QByteArray("[smtp]\nhost=a\n"));
    // Reading the same unchanged files again must give no change, so the content comparison is
    // stable.
    QCOMPARE(ChangedSettings(first, TAgentSettings::FromFile(dir.filePath("Agent.ini"))), QStringList());

    writeFile(dir, "agentqx.ini", "[smtp]\nhost=b\n");
    const QStringList changed = ChangedSettings(first, TAgentSettings::FromFile(dir.filePath("Agent.ini")));
    QCOMPARE(changed, QStringList{MailLibraryFileName()});
    // A change to the library file only needs the mail library reloaded; it does not count as
    // taking effect at once.
    QVERIFY(AnyChangeNeeds(changed, TSettingEffect::MailLibrary));
    QVERIFY(!AnyChangeNeeds(changed, TSettingEffect::AtOnce));

    // A file that goes away is a change too, with its reason kept for the check.
    QFile::remove(library);
    const TAgentSettings gone = TAgentSettings::FromFile(dir.filePath("Agent.ini"));
    QVERIFY(!gone.MailLibraryError.isEmpty());
    QCOMPARE(ChangedSettings(first, gone), QStringList{MailLibraryFileName()});

    // The service manager's copy stands in for a file only root may read.
    QTemporaryDir credentials;
    writeFile(credentials, "agentqx.ini", "[smtp]\nhost=copy\n");
    // The variable is set only around FromFile and removed right after, so other readings are
    // unaffected; with the library file deleted, its text comes from the same-named file in that
    // directory.
    qputenv("CREDENTIALS_DIRECTORY", credentials.path().toUtf8());
    const TAgentSettings copied = TAgentSettings::FromFile(dir.filePath("Agent.ini"));
    qunsetenv("CREDENTIALS_DIRECTORY");
    QCOMPARE(copied.MailLibraryText, QByteArray("[smtp]\nhost=copy\n"));
}

// Rows show the ranges: Interval above 0, given in decimal or hex; MSGInterval may be 0; an empty
// StatusPort is fine; MaxCache is 0 to 100000; ports may not be negative or above 65535; values
// that aren't numbers are problems.
void AgentSettingsTest::engineProblems_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QStringList>("problems");
    QTest::newRow("defaults") << QByteArray() << QStringList();
    QTest::newRow("good values, hex and empty") << QByteArray("[Timer]\nInterval=0x64\nMSGInterval=0\n[Set]\nStatusPort=\nMaxCache=100000\n")
                                                << QStringList();
    QTest::newRow("tick of 0") << QByteArray("[Timer]\nInterval=0\n") << QStringList{"Timer/Interval"};
    QTest::newRow("cache too big") << QByteArray("[Set]\nMaxCache=100001\n") << QStringList{"Set/MaxCache"};
    QTest::newRow("negative cache") << QByteArray("[Set]\nMaxCache=-1\n") << QStringList{"Set/MaxCache"};
    // Two bad keys give two problems, in this order.
    QTest::newRow("ports out of range") << QByteArray("[Set]\nIPPort=65536\nStatusPort=-1\n")
                                        << QStringList{"Set/IPPort", "Set/StatusPort"};
    QTest::newRow("no numbers") << QByteArray("[Log]\nCom_In=yes\n[Timer]\nMaxTick=9x\n")
                                << QStringList{"Log/Com_In", "Timer/MaxTick"};
}

void AgentSettingsTest::engineProblems()
{
    QFETCH(QByteArray, ini);
    QFETCH(QStringList, problems);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "Agent.ini", ini);
    TSettingProblems found;
    CheckEngineSettings(TAgentSettings::FromFile(path), found);
    QCOMPARE(where(found), problems);
    for (const TSettingProblem& p : found) {
        QCOMPARE(p.File, path);
        // Each problem reads as "path [Section] Key: reason", and the reason is never empty.
        QVERIFY2(p.Text().startsWith(path + " [" + p.Section + "] " + p.Key + ": "), qPrintable(p.Text()));
        QVERIFY(!p.Reason.isEmpty());
    }
}

// A missing file and a directory each give exactly one problem with an empty section, while a
// readable file holding only a section header gives none.
void AgentSettingsTest::unreadableOrMissingFileIsAProblem()
{
    QTemporaryDir dir;
    TSettingProblems problems;
    TAgentSettings::FromFile(dir.filePath("none.ini"), &problems);
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems[0].File, dir.filePath("none.ini"));
    QVERIFY(problems[0].Section.isEmpty());

    problems.clear();
    TAgentSettings::FromFile(dir.path(), &problems);  // a directory
    QCOMPARE(problems.size(), 1);

    problems.clear();
    TAgentSettings::FromFile(writeFile(dir, "Agent.ini", "[Set]\n"), &problems);
    QCOMPARE(problems.size(), 0);
}

// Set overrides a single value in a copy and finds the key whatever its case; the original keeps
// the file's value, and keys that weren't set still come from the file.
void AgentSettingsTest::aDialogsValueReadsOverTheFile()
{
    QTemporaryDir dir;
    const TAgentSettings file = TAgentSettings::FromFile(writeFile(dir, "Agent.ini", "[Log]\nCom_Out=0\n[Set]\nReadUct=1\n"));
    TAgentSettings next = file;
    next.Set("log", "COM_OUT", "1");
    QVERIFY(next.ReadBool("Log", "Com_Out", false));
    QVERIFY(!file.ReadBool("Log", "Com_Out", true));
    QVERIFY(next.ReadBool("Set", "ReadUct", false));
    QCOMPARE(ChangedSettings(file, next), QStringList{"[Log] Com_Out"});
}

// Each table key has a name unique when lowercased, and FindSettingKey, given any case, returns
// the very table entry and not a copy.
void AgentSettingsTest::everyKeyOnceAndItsEffect()
{
    QSet<QString> seen;
    for (const TSettingKey& k : SettingKeys()) {
        const QString name = SettingName(k).toLower();
        QVERIFY2(!seen.contains(name), qPrintable(name));
        seen.insert(name);
        QCOMPARE(FindSettingKey(QString(k.Section).toUpper(), QString(k.Key).toLower()), &k);
    }
    // Gives false for a key the table lacks, so a misspelled key fails its check instead of
    // dereferencing null.
    const auto needs = [](const char* section, const char* key, TSettingEffect effect) {
        const TSettingKey* k = FindSettingKey(section, key);
        return k && AnyChangeNeeds({SettingName(*k)}, effect);
    };
    QVERIFY(needs("Set", "Port", TSettingEffect::SerialPort));
    QVERIFY(needs("Set", "IPPort", TSettingEffect::ClientListener));
    QVERIFY(needs("Set", "AllowedClients", TSettingEffect::ClientLists));
    QVERIFY(needs("Set", "StatusCertificate", TSettingEffect::StatusServer));
    QVERIFY(needs("M602", "Heslo", TSettingEffect::MailLibrary));
    QVERIFY(needs("Trapy", "ZpravaComOff", TSettingEffect::AtOnce));
    // A logging switch does not require the serial port to be reopened.
    QVERIFY(!needs("Log", "Com_In", TSettingEffect::SerialPort));
}

QTEST_GUILESS_MAIN(AgentSettingsTest)
#include "test_agent_settings.moc"
