// Binding of the mail agent library and the calls that pass mail to it.
#include "mail/Mail602.h"

#include "base/Cp1250.h"
#include "base/LogSink.h"

#include <QCoreApplication>
#include <QDir>

#include <type_traits>

namespace orvex {

// Extent is held by reference, so the bool it refers to must outlive this object.
TMail602::TMail602(TData& pbx, LogSink& log, const bool& extent, const QString& libraryPath)
    : Pbx(pbx), Log(log), Extent(extent)
{
    Active = Load(libraryPath);
}

// Deinitialisation runs before unload, so no entry point is called into an unloaded library.
TMail602::~TMail602()
{
    DoneCommunication();
    if (Library.isLoaded())
        Library.unload();
}

// Tries the given path, or else the program folder, the optional private folder, ../lib and
// finally the bare name for the system search; the first one that loads is used.
bool TMail602::Load(const QString& libraryPath)
{
    QStringList candidates;
    if (!libraryPath.isEmpty()) {
        candidates << libraryPath;
    } else {
        if (QCoreApplication::instance()) {
            const QString dir = QCoreApplication::applicationDirPath();
            candidates << dir + QStringLiteral("/agentqx");
#ifdef ORVEX_MAIL_LIBDIR_FROM_BIN
            // An installed agent: its private library folder, relative to the program.
            candidates << QDir::cleanPath(dir + QStringLiteral("/" ORVEX_MAIL_LIBDIR_FROM_BIN "/agentqx"));
#endif
            candidates << QDir::cleanPath(dir + QStringLiteral("/../lib/agentqx"));
        }
        candidates << QStringLiteral("agentqx");
    }
    for (const QString& candidate : candidates) {
        Library.setFileName(candidate);
        if (Library.load())
            break;
    }
    // LoadError holds the error of the last candidate tried.
    if (!Library.isLoaded()) {
        LoadError = Library.errorString();
        return false;
    }

    // The order is the one the gateway has always bound them in; the first missing one
    // ends the binding.
    const auto bind = [this](const char* name, auto& target) {
        // The result is cast to the member's own pointer type, so each entry keeps its declared
        // signature.
        target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(Library.resolve(name));
        if (!target)
            LoadError = QStringLiteral("%1: entry point %2 missing").arg(Library.fileName(), QLatin1String(name));
        return target != nullptr;
    };
    // The && chain stops at the first missing entry. Entries after it stay unbound, and Active
    // stays false.
    const bool complete = bind("NactiZmenyVeSchrance", NactiZmenyVeSchrance)
                          && bind("PotvrdPreneseniZmenVeSchrance", PotvrdPreneseniZmenVeSchrance)
                          && bind("RychlyTestZmenVeSchrankach", RychlyTestZmenVeSchrankach)
                          && bind("NactiZmenyVeSchrankach", NactiZmenyVeSchrankach)
                          && bind("PotvrdPreneseniZmenVeSchrankach", PotvrdPreneseniZmenVeSchrankach)
                          && bind("PosliStavovouZpravu", PosliStavovouZpravu)
                          && bind("InicializaceQXKomunikace", InicializaceQXKomunikace)
                          && bind("DeInicializaceQXKomunikace", DeInicializaceQXKomunikace)
                          && bind("SetDebugLevel", SetDebugLevel)
                          && bind("ZastavAkci", ZastavAkci);
    // These two are optional: they are resolved even when the binding is incomplete, and they may
    // be null. ReadSpoolFigures checks for null before calling.
    StavOdchoziFronty = reinterpret_cast<agentqx::StavOdchoziFrontyFn>(Library.resolve("StavOdchoziFronty"));
    ZkontrolujKonfiguraci = reinterpret_cast<agentqx::ZkontrolujKonfiguraciFn>(Library.resolve("ZkontrolujKonfiguraci"));
    return complete;
}

bool TMail602::ReadSpoolFigures(MailSpoolFigures* figures) const
{
    if (!Active || !StavOdchoziFronty || !figures)
        return false;
    agentqx::SpoolFigures f{};
    // Size is filled in before the call, and only ResultOk counts.
    f.Size = sizeof f;
    if (StavOdchoziFronty(&f) != agentqx::ResultOk)
        return false;
    figures->Waiting = f.Waiting;
    figures->Failed = f.Failed;
    // An OldestAgeMs of 2500 gives 2.5 seconds.
    figures->OldestSeconds = static_cast<double>(f.OldestAgeMs) / 1000.0;
    return true;
}

void TMail602::InitCommunication()
{
    if (!Active)
        return;
    SetDebugLevel(DebugLevel);
    // The Cp1250 buffers are kept in locals so their pointers stay valid for the whole call.
    const QByteArray config = ToCp1250(ConfigPath);
    const QByteArray user = ToCp1250(User);
    const QByteArray workDir = ToCp1250(WorkDir);
    const QByteArray password = ToCp1250(Password);
    // A nonzero result clears Active. Later sends then return -1, and DoneCommunication skips
    // deinitialisation.
    if (InicializaceQXKomunikace(config.constData(), user.constData(), workDir.constData(), password.constData()) != 0)
        Active = false;
}

void TMail602::StopActions()
{
    // Checks only that the entry point was bound, not Active, so it also runs after initialisation
    // failed.
    if (ZastavAkci)
        ZastavAkci();
}

void TMail602::DoneCommunication()
{
    if (!Active)
        return;
    DeInicializaceQXKomunikace();
    Active = false;
}

int TMail602::SendMail(const QString& address, char type, const QString& subject, const QString& message,
                       uint8_t finalByte)
{
    if (!Active)
        return -1;
    const QByteArray a = ToCp1250(address);
    const QByteArray s = ToCp1250(subject);
    const QByteArray m = ToCp1250(message);
    // Returns the library's own result; SendStatusMail counts only 0 as sent.
    return PosliStavovouZpravu(a.constData(), type, s.constData(), m.constData(), finalByte);
}

void TMail602::SendStatusMail(int type)
{
    if (!Active)
        return;
    QString text;
    // Type 1 sends TextComOff and type 2 sends TextComOn; any other type sends nothing.
    if (type == 1)
        text = TextComOff;
    else if (type == 2)
        text = TextComOn;
    else
        return;
    // An empty text switches that status mail off.
    if (text.isEmpty())
        return;
    // Only a sent mail is logged. A refusal is just counted.
    if (SendMail(RecipientAddress, AddressType, Subject, text, 1) == 0) {
        ++Counters.StatusMails;
        Log.WriteLog(QStringLiteral("Mail"), RecipientAddress + QStringLiteral(" > ") + text);
    } else {
        ++Counters.StatusMailsRefused;
    }
}

}  // namespace orvex
