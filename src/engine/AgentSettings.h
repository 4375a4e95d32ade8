// A complete set of the agent's settings: what Agent.ini holds and the text of the mail
// library's own configuration file. Start-up, a reload and the settings dialogs all hand
// the engine one of these; the key table below says, for each key, what a change of it
// needs while the agent runs.
#pragma once

#include "base/IniFile.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace orvex {

// What a changed key needs while the agent runs.
enum class TSettingEffect {
    AtOnce,          // fields, switches and timer intervals take the new value
    ClientLists,     // connected clients are judged again by the new lists
    ClientListener,  // the TCP server listens anew; connected clients stay
    Cache,           // the response cache is made again in its new size (its answers go)
    StatusServer,    // the status server: new connections use it; a new address moves it
    SerialPort,      // the link is closed, the new port opened, the exchange asked again
    MailLibrary,     // the mail library is initialised again
};

enum class TSettingKind {
    Text,     // taken as it stands
    Integer,  // decimal or 0x hexadecimal, within Min..Max
    Switch,   // an integer: 0 off, anything else on
};

struct TSettingKey {
    const char* Section;
    const char* Key;
    TSettingKind Kind;
    const char* Default;
    TSettingEffect Effect;
    int Min = 0;
    int Max = 0;
};

// Every key the agent reads, once. Adding a key is one line here.
const QList<TSettingKey>& SettingKeys();
// The table's entry of a key (names compared without regard to case), or null.
const TSettingKey* FindSettingKey(const QString& section, const QString& key);
// "[Set] IPPort", as the log names a key.
QString SettingName(const TSettingKey& key);
// How a change of the mail library's own file is named and handled.
QString MailLibraryFileName();

// One thing wrong with a configuration: where, and why.
struct TSettingProblem {
    QString File;
    QString Section;  // empty for a problem of the whole file
    QString Key;
    QString Reason;
    // "file [Section] Key: reason"
    QString Text() const;
};
using TSettingProblems = QList<TSettingProblem>;

class TAgentSettings {
public:
    // Every key at its default, no file.
    TAgentSettings();
    // The settings in this file as start-up reads them; a file that is there but cannot be
    // read, or is missing, is a problem (the defaults stand in for it).
    static TAgentSettings FromFile(const QString& path, TSettingProblems* problems = nullptr);
    // The settings of a file already read, and the mail library's file it names.
    static TAgentSettings FromIni(const IniFile& ini);

    const QString& ConfigPath() const { return Path; }

    // As IniFile reads them; a key changed by Set reads its new value.
    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    int ReadInteger(const QString& section, const QString& key, int def) const;
    bool ReadBool(const QString& section, const QString& key, bool def) const;
    // The value of a key of the table, its default where the file has none.
    QString Value(const TSettingKey& key) const;
    // A new value for one key (the settings dialogs).
    void Set(const QString& section, const QString& key, const QString& value);

    // The mail library's configuration file as [M602] CestaKeKonfiguraciMail602 names it:
    // the copy the service manager handed over in $CREDENTIALS_DIRECTORY when there is one,
    // as the library itself reads it. Its bytes, or empty with the reason it cannot be read.
    QString MailLibraryPath;
    QByteArray MailLibraryText;
    QString MailLibraryError;
    void ReadMailLibraryFile();

private:
    QString Path;
    std::shared_ptr<const IniFile> File;
    QHash<QString, QString> Changed;  // "section\nkey" in lower case -> value
};

// The keys whose value differs between two sets, in the table's order; the mail library's
// file is named by MailLibraryFileName() when its bytes differ.
QStringList ChangedSettings(const TAgentSettings& from, const TAgentSettings& to);
// Whether any changed key (as ChangedSettings names them) needs this.
bool AnyChangeNeeds(const QStringList& changed, TSettingEffect effect);

// The problems the engine itself finds: numbers that are none or out of range.
void CheckEngineSettings(const TAgentSettings& settings, TSettingProblems& problems);

}  // namespace orvex
