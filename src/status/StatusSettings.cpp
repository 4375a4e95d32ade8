/*
 * Keeps the status server in step with the settings. CheckSettings reports bad status keys,
 * PrepareSettings test-binds a new port before anything is applied, and TakeSettings replaces the
 * running server. A replaced server that still has connections moves to Retired, and a one-second
 * timer drops each retired server once its connections reach zero. TlsFiles holds the certificate
 * and key bytes the current server started with, so a renewed file counts as a change even when no
 * key changed.
 */
#include "status/StatusSettings.h"

#include "engine/Engine.h"
#include "gateway/ClientAddressFilter.h"
#include "status/StatusHostNames.h"
#include "status/StatusLogin.h"
#include "status/StatusService.h"
#include "status/StatusTls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace orvex {

namespace {

const QString Set = QStringLiteral("Set");

// True when at least one changed key is one whose effect includes the status server.
bool statusChanged(const QStringList& changed) { return AnyChangeNeeds(changed, TSettingEffect::StatusServer); }

// The port the settings ask for; 0 when the server is off or the value is none.
int statusPort(const TAgentSettings& s)
{
    const QString text = s.ReadString(Set, QStringLiteral("StatusPort"), QStringLiteral("0")).trimmed();
    int port = 0;
    // Only 1 to 65535 gets through: "8080" gives 8080, while "0", "70000", "abc" or an empty value
    // give 0 (off).
    return !text.isEmpty() && IniFile::ParseInteger(text, &port) && port > 0 && port <= 65535 ? port : 0;
}

// The bytes of the certificate and key files, named as the server takes them.
QByteArray tlsFiles(const TAgentSettings& s)
{
    // Relative names resolve beside Agent.ini, the same way CheckStatusSettings resolves them.
    const QDir configDir = QFileInfo(s.ConfigPath()).absoluteDir();
    QByteArray out;
    for (const char* key : {"StatusCertificate", "StatusKey"}) {
        const QString name = s.ReadString(Set, QLatin1String(key), QString()).trimmed();
        QFile f(configDir.absoluteFilePath(name));
        // An unnamed or unreadable file adds nothing, and each part ends with a NUL, so with both
        // keys unset the result is two NUL bytes. Only the first 1 MiB of each file takes part in
        // the comparison.
        out += name.isEmpty() || !f.open(QIODevice::ReadOnly) ? QByteArray() : f.read(1 << 20);
        out += '\0';
    }
    return out;
}

QHostAddress statusAddress(const TAgentSettings& s)
{
    QHostAddress address(QHostAddress::LocalHost);
    const QString text = s.ReadString(Set, QStringLiteral("StatusAddress"), QStringLiteral("127.0.0.1")).trimmed();
    // An empty value keeps the loopback address set above.
    if (!text.isEmpty())
        ParseAddressLiteral(text, &address);
    return address;
}

}  // namespace

void CheckStatusSettings(const TAgentSettings& next, TSettingProblems& problems)
{
    // With the server off, its other keys are not checked at all.
    if (statusPort(next) == 0)
        return;
    const auto problem = [&](const QString& key, const QString& reason) { problems.append({next.ConfigPath(), Set, key, reason}); };
    const QString addressText = next.ReadString(Set, QStringLiteral("StatusAddress"), QStringLiteral("127.0.0.1")).trimmed();
    QHostAddress address;
    // An empty address passes here, because statusAddress then falls back to 127.0.0.1.
    if (!addressText.isEmpty() && !ParseAddressLiteral(addressText, &address))
        problem(QStringLiteral("StatusAddress"), QStringLiteral("neplatná adresa \"%1\"").arg(addressText));

    // Relative names are taken beside Agent.ini, as when the server starts.
    const QDir configDir = QFileInfo(next.ConfigPath()).absoluteDir();
    const auto beside = [&configDir](const QString& name) { return name.isEmpty() ? name : configDir.absoluteFilePath(name); };
    const QString certificate = beside(next.ReadString(Set, QStringLiteral("StatusCertificate"), QString()).trimmed());
    const QString key = beside(next.ReadString(Set, QStringLiteral("StatusKey"), QString()).trimmed());
    // Exactly one of the pair named: the problem is filed under the key that is missing.
    if (certificate.isEmpty() != key.isEmpty()) {
        problem(certificate.isEmpty() ? QStringLiteral("StatusCertificate") : QStringLiteral("StatusKey"),
                QStringLiteral("HTTPS potřebuje StatusCertificate i StatusKey"));
    } else if (!certificate.isEmpty()) {
        QSslConfiguration tls;
        TTlsFile bad = TTlsFile::None;
        QString reason;
        if (!LoadStatusTls(certificate, key, &tls, &bad, &reason))
            problem(bad == TTlsFile::Key ? QStringLiteral("StatusKey") : QStringLiteral("StatusCertificate"),
                    QStringLiteral("%1: %2").arg(bad == TTlsFile::Key ? key : certificate, reason));
    }

    QStringList malformed;
    // The login is built only to collect the entries it cannot parse.
    TStatusLogin login(next.ReadString(Set, QStringLiteral("StatusUsers"), QString()), &malformed);
    for (const QString& entry : malformed)
        problem(QStringLiteral("StatusUsers"), QStringLiteral("neplatná položka \"%1\"").arg(entry));
    QStringList badNames;
    ParseHostNames(next.ReadString(Set, QStringLiteral("StatusHostNames"), QString()), &badNames);
    for (const QString& entry : badNames)
        problem(QStringLiteral("StatusHostNames"), QStringLiteral("neplatná položka \"%1\"").arg(entry));
}

TStatusService::TStatusService(TAgentEngine& engine, TStatusLimits limits) : Engine(engine), Limits(limits)
{
    RetiredCheck.setInterval(1000);
    // Runs only while Retired is non-empty; TakeSettings starts it and dropIdleRetired stops it.
    QObject::connect(&RetiredCheck, &QTimer::timeout, [this] { dropIdleRetired(); });
    Engine.AddSettingsTaker(this);
}

TStatusService::~TStatusService()
{
    Engine.RemoveSettingsTaker(this);
    Stop();
}

void TStatusService::Start()
{
    if (Current)
        return;
    TlsFiles = tlsFiles(Engine.Settings());
    Current = StartStatusServer(Engine, Limits);
}

bool TStatusService::needsNewServer(const TAgentSettings& next, const QStringList& changed) const
{
    // Renewed files count only while the new settings keep the server on.
    return statusChanged(changed) || (statusPort(next) != 0 && tlsFiles(next) != TlsFiles);
}

void TStatusService::Stop()
{
    // The timer stops before Retired is cleared, so no check runs on the emptied list; clearing it
    // closes the connections the old servers still held.
    RetiredCheck.stop();
    Retired.clear();
    Current.reset();
}

void TStatusService::CheckSettings(const TAgentSettings& next, const QStringList& changed, TSettingProblems& problems) const
{
    if (needsNewServer(next, changed))
        CheckStatusSettings(next, problems);
}

// A new port is tried first; the same port is handed over from the old server.
bool TStatusService::PrepareSettings(const TAgentSettings& next, const QStringList& changed, QString* error)
{
    const int port = statusPort(next);
    // No trial bind when nothing changes, the server goes off, or the running server already holds
    // the port it is handing over (a trial bind would fail against it).
    if (!needsNewServer(next, changed) || port == 0 || (Current && Current->Port() == port))
        return true;
    // The trial listener closes when it goes out of scope, which frees the port for the new
    // server.
    QTcpServer trial;
    if (trial.listen(statusAddress(next), static_cast<quint16>(port)))
        return true;
    if (error)
        *error = QStringLiteral("[Set] StatusPort %1: %2").arg(port).arg(trial.errorString());
    return false;
}

void TStatusService::TakeSettings(const TAgentSettings& next, const QStringList& changed)
{
    if (!needsNewServer(next, changed))
        return;
    TlsFiles = tlsFiles(next);
    if (Current) {
        // Listening stops first, so new connections can only reach the new server.
        Current->StopListening();
        if (Current->OpenConnections() > 0)
            Retired.push_back(std::move(Current));
        // A no-op after the move; otherwise this destroys an old server with no connections.
        Current.reset();
    }
    Current = StartStatusServer(Engine, next, Limits);
    if (!Retired.empty())
        RetiredCheck.start();
}

void TStatusService::dropIdleRetired()
{
    // Retired servers whose last connection has ended are destroyed; once none remain, the timer
    // stops.
    std::erase_if(Retired, [](const std::unique_ptr<TStatusServer>& s) { return s->OpenConnections() == 0; });
    if (Retired.empty())
        RetiredCheck.stop();
}

}  // namespace orvex
