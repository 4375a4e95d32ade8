/*
 * Keeps the table of keys the agent reads and a settings object made of a parsed IniFile plus
 * per-key overrides. Reads try the overrides first, then the file, then the caller's default.
 * ChangedSettings names the keys that differ with SettingName, and AnyChangeNeeds matches those
 * names back against the table, so both rely on that exact text.
 */
#include "engine/AgentSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <climits>

namespace orvex {

namespace {

using K = TSettingKind;
using E = TSettingEffect;

// The newline keeps pairs apart: section "ab" with key "c" gives "ab\nc" and section "a" with key
// "bc" gives "a\nbc", where plain joining would give "abc" for both.
QString lowerKey(const QString& section, const QString& key) { return section.toLower() + QLatin1Char('\n') + key.toLower(); }

}  // namespace

const QList<TSettingKey>& SettingKeys()
{
    // Built once on first use. Entries without bounds get Min and Max 0, which matters only for
    // Integer keys, and each Integer entry gives its own bounds.
    static const QList<TSettingKey> keys{
        {"Set", "Port", K::Text, "COM2:19200,N,8,1", E::SerialPort},
        {"Set", "IPPort", K::Integer, "1234", E::ClientListener, 0, 65535},
        {"Set", "IPAddress", K::Text, "", E::ClientListener},
        {"Set", "AllowedClients", K::Text, "", E::ClientLists},
        {"Set", "ReadOnlyClients", K::Text, "", E::ClientLists},
        {"Log", "Com_In", K::Switch, "1", E::AtOnce},
        {"Log", "Com_PureIn", K::Switch, "1", E::AtOnce},
        {"Log", "Com_Out", K::Switch, "0", E::AtOnce},
        {"Log", "Com_LocOut", K::Switch, "0", E::AtOnce},
        {"Log", "TCP/IP_In", K::Switch, "1", E::AtOnce},
        {"Log", "TCP/IP_Out", K::Switch, "0", E::AtOnce},
        {"Log", "Extent", K::Switch, "0", E::AtOnce},
        // Without the tick nothing would ever go to the exchange; the polls may be off (0).
        {"Timer", "Interval", K::Integer, "100", E::AtOnce, 1, INT_MAX},
        {"Timer", "ANInterval", K::Integer, "600", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "ANTimeOut", K::Integer, "10", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "TrapInterval", K::Integer, "5000", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "MSGInterval", K::Integer, "11000", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "URInterval", K::Integer, "1000", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "URIntervalBezDat", K::Integer, "3000", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "SWInterval", K::Integer, "600", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "SWTimeOut", K::Integer, "10", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "MaxTick", K::Integer, "9", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "MaxError", K::Integer, "6", E::AtOnce, INT_MIN, INT_MAX},
        {"Timer", "MaxErrorTick", K::Integer, "600", E::AtOnce, INT_MIN, INT_MAX},
        {"Set", "MaxCache", K::Integer, "110", E::Cache, 0, 100000},
        {"Set", "ShareReads", K::Switch, "1", E::AtOnce},
        {"Set", "ReadUct", K::Switch, "1", E::AtOnce},
        {"Set", "SendUct", K::Switch, "0", E::AtOnce},
        {"Set", "UctFile", K::Text, "DATA.NEW", E::AtOnce},
        {"Set", "StatusPort", K::Integer, "0", E::StatusServer, 0, 65535},
        {"Set", "StatusAddress", K::Text, "127.0.0.1", E::StatusServer},
        {"Set", "StatusCertificate", K::Text, "", E::StatusServer},
        {"Set", "StatusKey", K::Text, "", E::StatusServer},
        {"Set", "StatusUsers", K::Text, "", E::StatusServer},
        {"Set", "StatusHostNames", K::Text, "", E::StatusServer},
        {"M602", "CestaKeKonfiguraciMail602", K::Text, "", E::MailLibrary},
        {"M602", "Uzivatel", K::Text, "", E::MailLibrary},
        {"M602", "Heslo", K::Text, "", E::MailLibrary},
        // Its default (the temporary directory) is the mail gateway's; missing reads as empty here.
        {"M602", "CestaKPracovnimuAdresari", K::Text, "", E::MailLibrary},
        {"M602", "Debug", K::Text, "0", E::MailLibrary},
        {"Trapy", "AdresaPrijemce", K::Text, "", E::AtOnce},
        {"Trapy", "TypAdresyPrijemce", K::Text, "", E::AtOnce},
        {"Trapy", "Subject", K::Text, "", E::AtOnce},
        {"Trapy", "ZpravaComOn", K::Text, "Obnovena komunikace s ústřednou", E::AtOnce},
        {"Trapy", "ZpravaComOff", K::Text, "Chyba komunikace s ústřednou", E::AtOnce},
    };
    return keys;
}

// A linear search in table order; the pointer stays valid because the table is static.
const TSettingKey* FindSettingKey(const QString& section, const QString& key)
{
    for (const TSettingKey& k : SettingKeys())
        if (section.compare(QLatin1String(k.Section), Qt::CaseInsensitive) == 0
            && key.compare(QLatin1String(k.Key), Qt::CaseInsensitive) == 0)
            return &k;
    return nullptr;
}

QString SettingName(const TSettingKey& key)
{
    // Section "Set" with key "IPPort" gives "[Set] IPPort"; takeEngineSettings and AnyChangeNeeds
    // look changed keys up by this exact text.
    return QStringLiteral("[%1] %2").arg(QLatin1String(key.Section), QLatin1String(key.Key));
}

QString MailLibraryFileName() { return QStringLiteral("agentqx.ini"); }

QString TSettingProblem::Text() const
{
    QString where = QDir::toNativeSeparators(File);
    if (!Section.isEmpty())
        where += QStringLiteral(" [%1] %2").arg(Section, Key);
    return where + QStringLiteral(": ") + Reason;
}

TAgentSettings::TAgentSettings() = default;

TAgentSettings TAgentSettings::FromIni(const IniFile& ini)
{
    TAgentSettings s;
    s.Path = ini.Path();
    // Copies of the settings share one parsed file but keep their own overrides. The mail library
    // path comes from that file, so it is read last.
    s.File = std::make_shared<IniFile>(ini);
    s.ReadMailLibraryFile();
    return s;
}

TAgentSettings TAgentSettings::FromFile(const QString& path, TSettingProblems* problems)
{
    IniFile ini(path);
    // Existence is checked before Load so that a missing file is reported as missing, not by a
    // read error. At most one whole-file problem is added, and the settings are built anyway with
    // their defaults.
    const bool exists = QFileInfo::exists(path);
    ini.Load();
    if (problems && !exists)
        problems->append({path, QString(), QString(), QStringLiteral("soubor neexistuje")});
    else if (problems && !ini.ReadError().isEmpty())
        problems->append({path, QString(), QString(), ini.ReadError()});
    return FromIni(ini);
}

void TAgentSettings::ReadMailLibraryFile()
{
    // Cleared first, so with no path configured there is neither text nor error.
    MailLibraryText.clear();
    MailLibraryError.clear();
    MailLibraryPath = ReadString(QStringLiteral("M602"), QStringLiteral("CestaKeKonfiguraciMail602"), QString()).trimmed();
    if (MailLibraryPath.isEmpty())
        return;
    // The service manager's copy of a file only root may read, as the library takes it.
    QString source = MailLibraryPath;
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    const QString name = QFileInfo(MailLibraryPath).fileName();
    // For a path ending in m.ini, the credentials directory's copy is read only when that
    // directory holds a readable m.ini; MailLibraryPath keeps the configured path.
    if (!credentials.isEmpty() && !name.isEmpty() && QFileInfo(QDir(credentials).filePath(name)).isReadable())
        source = QDir(credentials).filePath(name);
    QFile f(source);
    // A file that cannot be opened leaves its error, so in ChangedSettings it differs from an
    // empty file that was read.
    if (f.open(QIODevice::ReadOnly))
        MailLibraryText = f.readAll();
    else
        MailLibraryError = f.errorString();
}

QString TAgentSettings::ReadString(const QString& section, const QString& key, const QString& def) const
{
    // An override wins even when it is empty, so a dialog can blank a key that the file sets. With
    // no file, every read gives def.
    const auto changed = Changed.constFind(lowerKey(section, key));
    if (changed != Changed.constEnd())
        return changed.value();
    return File ? File->ReadString(section, key, def) : def;
}

int TAgentSettings::ReadInteger(const QString& section, const QString& key, int def) const
{
    const QString text = ReadString(section, key, QString());
    int value = 0;
    // A null result, or text that ParseInteger rejects, gives def: "abc" under IPPort reads as the
    // caller's default, not as 0.
    return !text.isNull() && IniFile::ParseInteger(text, &value) ? value : def;
}

bool TAgentSettings::ReadBool(const QString& section, const QString& key, bool def) const
{
    const QString text = ReadString(section, key, QString());
    int value = 0;
    // Any integer but 0 is on, e.g. "2"; text that is no integer gives def, not off.
    return !text.isNull() && IniFile::ParseInteger(text, &value) ? value != 0 : def;
}

QString TAgentSettings::Value(const TSettingKey& key) const
{
    return ReadString(QLatin1String(key.Section), QLatin1String(key.Key), QString::fromUtf8(key.Default));
}

void TAgentSettings::Set(const QString& section, const QString& key, const QString& value)
{
    // Changing the path key re-reads the mail library file at once, so its bytes follow the new
    // path.
    Changed.insert(lowerKey(section, key), value);
    if (section.compare(QLatin1String("M602"), Qt::CaseInsensitive) == 0
        && key.compare(QLatin1String("CestaKeKonfiguraciMail602"), Qt::CaseInsensitive) == 0)
        ReadMailLibraryFile();
}

namespace {

// The value as the agent uses it: a number by its meaning ("0x10" and "16" are one value),
// a switch as on or off, a text as it stands.
QString effective(const TAgentSettings& s, const TSettingKey& key)
{
    const QString section = QLatin1String(key.Section), name = QLatin1String(key.Key);
    switch (key.Kind) {
    // Comparing parsed numbers makes "0x10" and "16" one value, and a switch of "2" equal to "1".
    // The defaults are decimal, so toInt reads them.
    case TSettingKind::Integer: return QString::number(s.ReadInteger(section, name, QString::fromUtf8(key.Default).toInt()));
    case TSettingKind::Switch: return s.ReadBool(section, name, QString::fromUtf8(key.Default).toInt() != 0) ? "1" : "0";
    case TSettingKind::Text: break;
    }
    return s.Value(key);
}

}  // namespace

QStringList ChangedSettings(const TAgentSettings& from, const TAgentSettings& to)
{
    QStringList out;
    for (const TSettingKey& key : SettingKeys())
        if (effective(from, key) != effective(to, key))
            out << SettingName(key);
    // The mail library file counts as changed when its bytes or its read error differ.
    if (from.MailLibraryText != to.MailLibraryText || from.MailLibraryError != to.MailLibraryError)
        out << MailLibraryFileName();
    return out;
}

bool AnyChangeNeeds(const QStringList& changed, TSettingEffect effect)
{
    // Only MailLibrary has a name outside the table; every other effect needs an exact,
    // case-sensitive SettingName match.
    if (effect == TSettingEffect::MailLibrary && changed.contains(MailLibraryFileName()))
        return true;
    for (const TSettingKey& key : SettingKeys())
        if (key.Effect == effect && changed.contains(SettingName(key)))
            return true;
    return false;
}

void CheckEngineSettings(const TAgentSettings& settings, TSettingProblems& problems)
{
    for (const TSettingKey& key : SettingKeys()) {
        if (key.Kind == TSettingKind::Text)
            continue;
        const QString section = QLatin1String(key.Section), name = QLatin1String(key.Key);
        const QString text = settings.ReadString(section, name, QString());
        // Whitespace-only text is treated as missing, and the default applies.
        if (text.trimmed().isEmpty())
            continue;  // missing or empty: the default
        const auto problem = [&](const QString& reason) { problems.append({settings.ConfigPath(), section, name, reason}); };
        int value = 0;
        // A switch needs only to parse; only Integer keys are checked against their range.
        if (!IniFile::ParseInteger(text, &value)) {
            problem(QStringLiteral("\"%1\" není číslo (platila by výchozí hodnota %2)").arg(text, QLatin1String(key.Default)));
            continue;
        }
        if (key.Kind == TSettingKind::Integer && (value < key.Min || value > key.Max)) {
            // With no upper bound (Max is INT_MAX) the message names only Min: a Timer Interval of
            // 0 is reported against its minimum of 1.
            if (key.Max == INT_MAX)
                problem(QStringLiteral("hodnota %1 je menší než %2").arg(value).arg(key.Min));
            else
                problem(QStringLiteral("hodnota %1 je mimo rozsah %2 až %3").arg(value).arg(key.Min).arg(key.Max));
        }
    }
}

}  // namespace orvex
