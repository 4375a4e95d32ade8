// The gateway's settings in Agent.ini ([M602] and [Trapy]) and the stored form of the
// password.
#include "mail/Mail602.h"

#include "base/Cp1250.h"
#include "base/IniFile.h"
#include "engine/AgentSettings.h"

#include <QDir>

namespace orvex {

namespace {

// Both the readers and the writers use these section names, so each key is read and written under
// the same section.
const QString M602 = QStringLiteral("M602");
const QString Trapy = QStringLiteral("Trapy");

// A value longer than its field is cut to the field.
QString Limited(const QString& value, int limit)
{
    // An over-long value is cut rather than refused: a 120-character path keeps its first 100
    // characters.
    return value.left(limit);
}

}  // namespace

const QString TMail602::PasswordAlphabet = QStringLiteral(
    "1234567890ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    "ÁÉÍÝÓÚáéíýóúČĎĚŇŘŠŤŽčďěňřšťž+-*/=?!<>[](){}.,:;@#$%^&|_'");

// Stored passwords depend on this permutation: it must never change.
const QString TMail602::PasswordKey = QStringLiteral(
    "5Ť&J2woTMÝp4X!zA0Ň'@ř/1kj#fFeBI-ÉěŠWnx;U<83KóO%)ď$Úb,čv+ySa=úžhNŘmi(RšýÓí9_[6YÁVZČqEÍsPdĚŽ*.Gt{^g>ĎťL7r:éáDCuňlHQ]}?c|");

// Each character found in from is replaced by the one at the same index in to, and any other
// character, such as a space, is kept. Swapping from and to reverses the mapping, and to.at(i)
// relies on both strings having the same length.
void TMail602::ScramblePassword(QString& text, bool toStoredForm)
{
    const QString& from = toStoredForm ? PasswordKey : PasswordAlphabet;
    const QString& to = toStoredForm ? PasswordAlphabet : PasswordKey;
    for (QChar& c : text) {
        const qsizetype i = from.indexOf(c);
        if (i >= 0)
            c = to.at(i);
    }
}

QString TMail602::DefaultWorkDir(const QString& tempPath)
{
    if (tempPath.isEmpty() || tempPath.size() > 260)
        return QString();
    // Only one trailing separator is removed: "/tmp/" gives "/tmp" and "/tmp//" gives "/tmp/". A
    // lone "/" stays as it is because of the length check.
    if (tempPath.size() > 1 && (tempPath.endsWith(QLatin1Char('/')) || tempPath.endsWith(QLatin1Char('\\'))))
        return tempPath.left(tempPath.size() - 1);
    return tempPath;
}

// Both ReadSettings overloads use this, and Source only needs ReadString(section, key, default).
template <class Source>
void TMail602::readSettingsFrom(const Source& ini)
{
    ConfigPath = Limited(ini.ReadString(M602, QStringLiteral("CestaKeKonfiguraciMail602"), QString()), TextLimit);
    User = Limited(ini.ReadString(M602, QStringLiteral("Uzivatel"), QString()), TextLimit);
    QString password = ini.ReadString(M602, QStringLiteral("Heslo"), QString());
    // The stored form is turned back into plain text before the 20-character cut, so the limit
    // applies to the plain password.
    ScramblePassword(password, false);
    Password = Limited(password, PasswordLimit);

    // This is the default handed to ReadString: QDir::tempPath() without its trailing separator,
    // or empty when that path is longer than 260 characters.
    const QString workDirDefault = DefaultWorkDir(QDir::tempPath());
    WorkDir = Limited(ini.ReadString(M602, QStringLiteral("CestaKPracovnimuAdresari"), workDirDefault), TextLimit);

    RecipientAddress = Limited(ini.ReadString(Trapy, QStringLiteral("AdresaPrijemce"), QString()), TextLimit);
    // Only the first character is kept, as one Cp1250 byte; an empty value leaves AddressType at
    // 0.
    const QByteArray type = ToCp1250(ini.ReadString(Trapy, QStringLiteral("TypAdresyPrijemce"), QString()).left(1));
    AddressType = type.isEmpty() ? 0 : type.at(0);
    Subject = Limited(ini.ReadString(Trapy, QStringLiteral("Subject"), QString()), TextLimit);
    TextComOn = Limited(ini.ReadString(Trapy, QStringLiteral("ZpravaComOn"), QStringLiteral("Obnovena komunikace s ústřednou")),
                        TextLimit);
    TextComOff = Limited(ini.ReadString(Trapy, QStringLiteral("ZpravaComOff"), QStringLiteral("Chyba komunikace s ústřednou")),
                         TextLimit);

    // An unreadable value gives level 0.
    bool ok = false;
    // The value is parsed as hexadecimal: "1F" gives 31, while "zz" fails and gives 0.
    const uint level = ini.ReadString(M602, QStringLiteral("Debug"), QStringLiteral("0")).trimmed().toUInt(&ok, 16);
    DebugLevel = ok ? level : 0;
}

void TMail602::ReadSettings(const IniFile& ini) { readSettingsFrom(ini); }

void TMail602::ReadSettings(const TAgentSettings& settings) { readSettingsFrom(settings); }

bool TMail602::WriteMailSettings(IniFile& ini) const
{
    // The password is scrambled in a copy, so Password stays plain in memory. The debug level is
    // not written here.
    QString stored = Password;
    ScramblePassword(stored, true);
    // && stops at the first write that fails, so later keys stay unwritten and the result is
    // false.
    return ini.WriteString(M602, QStringLiteral("CestaKeKonfiguraciMail602"), ConfigPath)
           && ini.WriteString(M602, QStringLiteral("CestaKPracovnimuAdresari"), WorkDir)
           && ini.WriteString(M602, QStringLiteral("Uzivatel"), User)
           && ini.WriteString(M602, QStringLiteral("Heslo"), stored);
}

bool TMail602::WriteTrapSettings(IniFile& ini) const
{
    // An AddressType of 0 is written as an empty value, which reads back as 0.
    const QString type = AddressType ? FromCp1250(QByteArray(1, AddressType)) : QString();
    return ini.WriteString(Trapy, QStringLiteral("AdresaPrijemce"), RecipientAddress)
           && ini.WriteString(Trapy, QStringLiteral("TypAdresyPrijemce"), type)
           && ini.WriteString(Trapy, QStringLiteral("Subject"), Subject)
           && ini.WriteString(Trapy, QStringLiteral("ZpravaComOn"), TextComOn)
           && ini.WriteString(Trapy, QStringLiteral("ZpravaComOff"), TextComOff);
}

}  // namespace orvex
