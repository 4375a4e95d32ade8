// The mail gateway's share of new settings while the agent runs. The status mails' keys
// act at once; the library is initialised again only when its configuration changed, so
// that mailboxes that stayed the same keep their counters in the exchange.
#include "mail/Mail602.h"

#include "base/Cp1250.h"
#include "base/LogSink.h"

#include <QDir>

namespace orvex {

QString TMail602::CheckLibraryConfig(const QString& configPath, const QString& workDir) const
{
    if (!ZkontrolujKonfiguraci)
        return QString();
    char reason[512] = {};
    const QByteArray path = ToCp1250(configPath);
    const QByteArray dir = ToCp1250(workDir);
    if (ZkontrolujKonfiguraci(path.constData(), dir.constData(), reason, sizeof reason) == agentqx::ResultOk)
        return QString();
    const QString text = QString::fromUtf8(reason);
    return text.isEmpty() ? QStringLiteral("knihovna konfiguraci odmítla") : text;
}

void TMail602::CheckSettings(const TAgentSettings& next, const QStringList& changed, TSettingProblems& problems) const
{
    if (!AnyChangeNeeds(changed, TSettingEffect::MailLibrary) || next.MailLibraryPath.isEmpty())
        return;
    const QString section = QStringLiteral("M602"), key = QStringLiteral("CestaKeKonfiguraciMail602");
    if (!next.MailLibraryError.isEmpty()) {
        problems.append({next.ConfigPath(), section, key,
                         QStringLiteral("soubor %1 nelze číst: %2").arg(QDir::toNativeSeparators(next.MailLibraryPath), next.MailLibraryError)});
        return;
    }
    const QString workDir =
        next.ReadString(section, QStringLiteral("CestaKPracovnimuAdresari"), DefaultWorkDir(QDir::tempPath())).left(TextLimit);
    const QString reason = CheckLibraryConfig(next.MailLibraryPath, workDir);
    if (!reason.isEmpty())
        problems.append({next.MailLibraryPath, QString(), QString(), reason});
}

void TMail602::TakeSettings(const TAgentSettings& next, const QStringList& changed)
{
    if (!AnyChangeNeeds(changed, TSettingEffect::MailLibrary)) {
        // The connection settings stay those the library runs with (or those the Mail602
        // dialog set when the library refused them); the status mails' settings act at once.
        const QString config = ConfigPath, user = User, password = Password, workDir = WorkDir;
        const uint32_t debug = DebugLevel;
        ReadSettings(next);
        ConfigPath = config, User = user, Password = password, WorkDir = workDir, DebugLevel = debug;
        return;
    }
    ReadSettings(next);
    DoneCommunication();
    // Active again only with all ten entry points bound, as after loading.
    Active = Library.isLoaded() && LoadError.isEmpty();
    InitCommunication();
    // The new library knows nothing of what the old one reported: the next poll reads
    // every mailbox in full and sets the counters from it.
    KnownMessages.clear();
    FailingMailboxes.clear();
    FullReadPending = true;
    if (Active)
        Log.WriteLog(QStringLiteral("-OK-"), QStringLiteral("Inicializace Mail602"));
    else
        Log.WriteLog(QStringLiteral("!Err"), QStringLiteral("Chyba při inicializaci Mail602"));
}

}  // namespace orvex
