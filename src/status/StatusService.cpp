/*
 * Reads the [Set] Status keys from the agent settings and starts the status server, or returns
 * nullptr after logging why it could not. StartStatusServer checks the port and address, builds a
 * TStatusServer whose figures, console log and failed-login reports all come from the engine, then
 * applies TLS, logins and host names in that order before listening. TLS must come before logins,
 * because ConfigureStatusLogin asks server.Secure() when it warns that passwords cross the network
 * unencrypted. Every problem goes to the engine log as "!Err".
 */
#include "status/StatusService.h"

#include "engine/Engine.h"
#include "gateway/ClientAddressFilter.h"
#include "status/StatusHostNames.h"
#include "status/StatusTls.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace orvex {

namespace {

// Decimal or 0x hexadecimal, as the other integer keys; -1 for anything else.
int parsePort(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    // Examples: "8080" gives 8080, "0x1F90" gives 8080, while "70000", "-5", "0x" and "abc" all
    // give -1.
    const int v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
    return ok && v >= 0 && v <= 65535 ? v : -1;
}

QString endpoint(const QHostAddress& address, int port)
{
    // Brackets keep the port's colon apart from the IPv6 colons: ::1 with port 8080 becomes
    // "[::1]:8080".
    const QString a = address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                                                          : address.toString();
    return a + QLatin1Char(':') + QString::number(port);
}

}  // namespace

bool ConfigureStatusTls(TAgentEngine& engine, const TAgentSettings& ini, TStatusServer& server)
{
    const QString set = QStringLiteral("Set");
    // Relative names are taken beside Agent.ini, where the service keeps its configuration.
    const QDir configDir = QFileInfo(engine.Options().ConfigPath).absoluteDir();
    // An empty name stays empty, so the checks below can still tell a key that was never set.
    const auto beside = [&configDir](const QString& name) { return name.isEmpty() ? name : configDir.absoluteFilePath(name); };
    const QString certificate = beside(ini.ReadString(set, QStringLiteral("StatusCertificate"), QString()).trimmed());
    const QString key = beside(ini.ReadString(set, QStringLiteral("StatusKey"), QString()).trimmed());
    if (certificate.isEmpty() && key.isEmpty())
        return true;  // plain HTTP
    // Only one of the two is set: the message names the key that is missing.
    if (certificate.isEmpty() || key.isEmpty()) {
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("HTTPS potřebuje [Set] StatusCertificate i [Set] StatusKey; chybí ")
                                                    + (certificate.isEmpty() ? QStringLiteral("StatusCertificate") : QStringLiteral("StatusKey")));
        return false;
    }
    QSslConfiguration tls;
    TTlsFile bad = TTlsFile::None;
    QString reason;
    if (!LoadStatusTls(certificate, key, &tls, &bad, &reason)) {
        // Any failure not marked as the certificate is reported against the key file.
        const bool cert = bad == TTlsFile::Certificate;
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Nelze načíst %1 %2: %3")
                                                    .arg(cert ? QStringLiteral("[Set] StatusCertificate") : QStringLiteral("[Set] StatusKey"),
                                                         cert ? certificate : key, reason));
        return false;
    }
    // Served all the same: the clients decide; the operator is told why they may refuse.
    const QString dates = CertificateDateProblem(tls.localCertificate(), QDateTime::currentDateTimeUtc());
    // Only reported: the certificate is kept and the server still starts.
    if (!dates.isEmpty())
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("[Set] StatusCertificate %1: %2").arg(certificate, dates));
    server.SetTls(tls);
    return true;
}

void ConfigureStatusLogin(TAgentEngine& engine, const TAgentSettings& ini, const QHostAddress& address, TStatusServer& server)
{
    const QString set = QStringLiteral("Set");
    QStringList malformed, weak;
    // Malformed entries are left out of the login; weak hashes are reported below but those users
    // can still log in.
    TStatusLogin login(ini.ReadString(set, QStringLiteral("StatusUsers"), QString()), &malformed, &weak);
    for (const QString& entry : malformed)
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná položka [Set] StatusUsers: ") + entry);
    for (const QString& entry : weak)
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Slabý hash hesla v [Set] StatusUsers, uživatel ") + entry
                                                    + QStringLiteral("; vytvořte nový (orvex-agent --hash-password)"));
    // The event log carries the numbers people called: say so when it is open beyond this machine.
    if (!address.isLoopback()) {
        if (!login.Required())
            engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Stavový server na adrese %1 je bez přihlášení: protokol "
                                                                   "událostí je přístupný ze sítě ([Set] StatusUsers)")
                                                        .arg(address.toString()));
        else if (!server.Secure())
            engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Stavový server na adrese %1 je bez HTTPS: hesla jdou sítí "
                                                                   "nešifrovaně ([Set] StatusCertificate, StatusKey)")
                                                        .arg(address.toString()));
    }
    // Set even when no user is listed; then Required() is false and requests are checked against
    // the host names instead.
    server.SetLogin(std::move(login));
}

void ConfigureStatusHostNames(TAgentEngine& engine, const TAgentSettings& ini, TStatusServer& server)
{
    QStringList malformed;
    const QStringList names = ParseHostNames(ini.ReadString(QStringLiteral("Set"), QStringLiteral("StatusHostNames"), QString()), &malformed);
    for (const QString& entry : malformed)
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná položka [Set] StatusHostNames: ") + entry);
    // These names count only while no login is required.
    server.SetHostNames(names);
}

std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, TStatusLimits limits)
{
    // Reads the keys from the engine's own settings.
    return StartStatusServer(engine, engine.Settings(), limits);
}

std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, const TAgentSettings& ini, TStatusLimits limits)
{
    const QString set = QStringLiteral("Set");
    // The default "0" leaves the server off without a message, just like an empty value.
    const QString portText = ini.ReadString(set, QStringLiteral("StatusPort"), QStringLiteral("0")).trimmed();
    const QString addressText = ini.ReadString(set, QStringLiteral("StatusAddress"), QStringLiteral("127.0.0.1")).trimmed();
    const QString failed = QStringLiteral("Chyba otevření stavového serveru HTTP");
    if (portText.isEmpty())
        return nullptr;
    const int port = parsePort(portText);
    if (port < 0) {
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná hodnota [Set] StatusPort: ") + portText);
        engine.WriteLog(QStringLiteral("!Err"), failed);
        return nullptr;
    }
    // Port 0 means the status server is switched off, so nothing is logged.
    if (port == 0)
        return nullptr;
    QHostAddress address(QHostAddress::LocalHost);
    if (!addressText.isEmpty() && !ParseAddressLiteral(addressText, &address)) {
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná adresa [Set] StatusAddress: ") + addressText);
        engine.WriteLog(QStringLiteral("!Err"), failed);
        return nullptr;
    }
    // The lambdas capture the engine by reference, so the engine must outlive the server.
    auto server = std::make_unique<TStatusServer>([&engine] { return ReadAgentFigures(engine); }, limits);
    server->SetLogSource([&engine](uint64_t after) { return LogAfter(engine.Log, after); });
    server->SetLog([&engine](const QString& prefix, const QString& text) { engine.WriteLog(prefix, text); });

    // If certificate files are configured but do not load, the server does not start, rather than
    // falling back to plain HTTP.
    if (!ConfigureStatusTls(engine, ini, *server)) {
        engine.WriteLog(QStringLiteral("!Err"), failed);
        return nullptr;
    }
    ConfigureStatusLogin(engine, ini, address, *server);
    ConfigureStatusHostNames(engine, ini, *server);

    const QString protocol = server->Secure() ? QStringLiteral("HTTPS ") : QStringLiteral("HTTP ");
    QString error;
    // A failure such as a port already in use is logged with the endpoint and the socket layer's
    // message.
    if (!server->Listen(address, static_cast<quint16>(port), &error)) {
        engine.WriteLog(QStringLiteral("!Err"), failed + QLatin1Char(' ') + endpoint(address, port) + QStringLiteral(": ") + error);
        return nullptr;
    }
    engine.WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření stavového serveru ") + protocol + endpoint(address, port));
    // The caller owns the server; it keeps listening until StopListening or its destruction.
    return server;
}

}  // namespace orvex
