// The settings commands of the main window: each opens its dialog on the engine's own
// variables, and after OK writes that dialog's keys to Agent.ini and does its follow-up.
// Every dialog hands its keys to the engine's one way of applying settings, which does
// what a change of each key needs (a new port reopens the link, a new mail configuration
// initialises the library again) and keeps the settings the agent runs with in step (a
// later reload then finds them unchanged).
#include "ui/MainWindow.h"

#include "engine/Engine.h"
#include "base/Cp1250.h"
#include "base/IniFile.h"
#include "mail/Mail602.h"
#include "ui/SetLogDialog.h"
#include "ui/SetM602Dialog.h"
#include "ui/SetPortDialog.h"
#include "ui/SetTrapDialog.h"
#include "ui/SetUctDialog.h"

#include <array>

namespace orvex {

namespace {

QString unableToWrite(const QString& path) { return QStringLiteral("Unable to write to %1").arg(path); }

QString switchText(bool on) { return on ? QStringLiteral("1") : QStringLiteral("0"); }

// The engine's settings with these keys ("Section", "Key", value) changed.
TAgentSettings withKeys(const TAgentEngine& engine, const QList<std::array<QString, 3>>& keys)
{
    TAgentSettings next = engine.Settings();
    for (const auto& [section, key, value] : keys)
        next.Set(section, key, value);
    return next;
}

bool applySettings(TAgentEngine& engine, const TAgentSettings& next) { return engine.ApplySettings(next, QStringLiteral("Nastavení změněno")); }

// The engine's settings with these keys changed, applied.
bool applyKeys(TAgentEngine& engine, const QList<std::array<QString, 3>>& keys) { return applySettings(engine, withKeys(engine, keys)); }

// The dialogs edit the settings of the agent's own mail gateway.
TMail602* mailGateway(TAgentEngine& engine) { return dynamic_cast<TMail602*>(engine.MailGateway()); }

}  // namespace

bool TForm1::saveKeys(const std::function<bool(IniFile&)>& write)
{
    IniFile ini(Engine.Options().ConfigPath);
    ini.Load();
    if (write(ini))
        return true;
    reportError(unableToWrite(ini.Path()));
    return false;
}

void TForm1::Mail6021Click()
{
    TMail602* gateway = mailGateway(Engine);
    if (!gateway)
        return;
    TMail602& mail = *gateway;
    TFSetM602 dialog({mail.ConfigPath, mail.WorkDir, mail.User, mail.Password}, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The library takes the new connection at once: initialised again when its
    // configuration (these keys or its own file as it is now) changed, as at a reload.
    // Refused (a file it cannot read or refuses), it goes on as it was and the log says
    // why; the dialog's values are kept and written, for a later reload or start.
    const QString m602 = QStringLiteral("M602");
    QString stored = mail.Password;
    TMail602::ScramblePassword(stored, true);
    TAgentSettings next = withKeys(Engine, {{m602, QStringLiteral("CestaKeKonfiguraciMail602"), mail.ConfigPath},
                                            {m602, QStringLiteral("CestaKPracovnimuAdresari"), mail.WorkDir},
                                            {m602, QStringLiteral("Uzivatel"), mail.User},
                                            {m602, QStringLiteral("Heslo"), stored}});
    next.ReadMailLibraryFile();
    applySettings(Engine, next);
    saveKeys([&mail](IniFile& ini) { return mail.WriteMailSettings(ini); });
}

void TForm1::LoklnTrapy1Click()
{
    TMail602* gateway = mailGateway(Engine);
    if (!gateway)
        return;
    TMail602& mail = *gateway;
    TFSetTrap dialog({mail.RecipientAddress, mail.AddressType, mail.Subject, mail.TextComOn, mail.TextComOff}, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString trapy = QStringLiteral("Trapy");
    const QString type = mail.AddressType ? FromCp1250(QByteArray(1, mail.AddressType)) : QString();
    applyKeys(Engine, {{trapy, QStringLiteral("AdresaPrijemce"), mail.RecipientAddress},
                       {trapy, QStringLiteral("TypAdresyPrijemce"), type},
                       {trapy, QStringLiteral("Subject"), mail.Subject},
                       {trapy, QStringLiteral("ZpravaComOn"), mail.TextComOn},
                       {trapy, QStringLiteral("ZpravaComOff"), mail.TextComOff}});
    saveKeys([&mail](IniFile& ini) { return mail.WriteTrapSettings(ini); });
}

void TForm1::Volbasriovhoportu1Click()
{
    const QString current = Engine.PortSettings;
    if (current.size() < 4) {
        reportError(QStringLiteral("Chyba indexu: nastavení portu \"%1\" nemá čtvrtý znak").arg(current));
        return;
    }
    uint8_t index = PortIndexOf(current);
    QString device;
    TFSetPort dialog(index, device, PortDeviceOf(current), this);
    if (dialog.exec() != QDialog::Accepted)
        return;

    const QString next = PortSettingsAfterChoice(current, index, device);
    const QString set = QStringLiteral("Set"), portKey = QStringLiteral("Port");
    if (!WriteIniString(Engine.Options().ConfigPath, set, portKey, next)) {
        // As when any write fails: the agent keeps the new value, the rest is not done.
        Engine.KeepUnsavedPort(next);
        reportError(unableToWrite(Engine.Options().ConfigPath));
        return;
    }
    const TAgentSettings nextSettings = withKeys(Engine, {{set, portKey, next}});
    if (ChangedSettings(Engine.Settings(), nextSettings).isEmpty()) {
        // The port in use chosen again: no new setting, but the link is reset all the same
        // (closed, reopened, the exchange asked again), which is what the operator asked for.
        Engine.ChangePort(next);  // clears the status bar, or shows "Nevhodný COM"
        return;
    }
    // The link moves through the apply (ChangePort: polls stopped, closed, reopened, the
    // exchange asked again).
    if (!applySettings(Engine, nextSettings))
        return;
    // The status bar tells how the new port fared (the apply's summary stays in the log);
    // a port the operator chose that does not open waits for the next choice instead of
    // being retried.
    if (Engine.SerialPort().Connected() || Engine.SerialPort().Opening()) {
        Engine.Log.SetStatusText(QString());
    } else {
        Engine.Log.SetStatusText(QStringLiteral("Nevhodný COM"));
        Engine.StopReopening();
    }
}

void TForm1::VpisuLogu1Click()
{
    TAgentEngine& e = Engine;
    TFSetPis dialog({e.ComIn, e.ComPureIn, e.ComOut, e.ComLocOut, e.TcpIpIn, e.TcpIpOut}, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString log = QStringLiteral("Log");
    applyKeys(e, {{log, QStringLiteral("Com_In"), switchText(e.ComIn)},
                  {log, QStringLiteral("Com_PureIn"), switchText(e.ComPureIn)},
                  {log, QStringLiteral("Com_Out"), switchText(e.ComOut)},
                  {log, QStringLiteral("Com_LocOut"), switchText(e.ComLocOut)},
                  {log, QStringLiteral("TCP/IP_In"), switchText(e.TcpIpIn)},
                  {log, QStringLiteral("TCP/IP_Out"), switchText(e.TcpIpOut)}});
    saveKeys([&](IniFile& ini) {
        return ini.WriteBool(log, QStringLiteral("Com_In"), e.ComIn) && ini.WriteBool(log, QStringLiteral("Com_PureIn"), e.ComPureIn)
               && ini.WriteBool(log, QStringLiteral("Com_Out"), e.ComOut)
               && ini.WriteBool(log, QStringLiteral("Com_LocOut"), e.ComLocOut)
               && ini.WriteBool(log, QStringLiteral("TCP/IP_In"), e.TcpIpIn)
               && ini.WriteBool(log, QStringLiteral("TCP/IP_Out"), e.TcpIpOut);
    });
}

void TForm1::tovn1Click()
{
    TAgentEngine& e = Engine;
    TFSetUct dialog(e.ReadUct, e.SendUct, e.UctFile, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    e.FollowReadUct();
    const QString set = QStringLiteral("Set");
    applyKeys(e, {{set, QStringLiteral("ReadUct"), switchText(e.ReadUct)},
                  {set, QStringLiteral("SendUct"), switchText(e.SendUct)},
                  {set, QStringLiteral("UctFile"), e.UctFile}});
    saveKeys([&](IniFile& ini) {
        return ini.WriteBool(set, QStringLiteral("ReadUct"), e.ReadUct) && ini.WriteBool(set, QStringLiteral("SendUct"), e.SendUct)
               && ini.WriteString(set, QStringLiteral("UctFile"), e.UctFile);
    });
}

}  // namespace orvex
