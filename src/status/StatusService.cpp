#include "status/StatusService.h"

#include "base/IniFile.h"
#include "engine/Engine.h"
#include "gateway/ClientAddressFilter.h"

namespace orvex {

namespace {

// Decimal or 0x hexadecimal, as the other integer keys; -1 for anything else.
int parsePort(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    const int v = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? t.mid(2).toInt(&ok, 16) : t.toInt(&ok, 10);
    return ok && v >= 0 && v <= 65535 ? v : -1;
}

QString endpoint(const QHostAddress& address, int port)
{
    const QString a = address.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                                                                          : address.toString();
    return a + QLatin1Char(':') + QString::number(port);
}

}  // namespace

std::unique_ptr<TStatusServer> StartStatusServer(TAgentEngine& engine, TStatusLimits limits)
{
    IniFile ini(engine.Options().ConfigPath);
    ini.Load();
    const QString set = QStringLiteral("Set");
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
    if (port == 0)
        return nullptr;
    QHostAddress address(QHostAddress::LocalHost);
    if (!addressText.isEmpty() && !ParseAddressLiteral(addressText, &address)) {
        engine.WriteLog(QStringLiteral("!Err"), QStringLiteral("Neplatná adresa [Set] StatusAddress: ") + addressText);
        engine.WriteLog(QStringLiteral("!Err"), failed);
        return nullptr;
    }
    auto server = std::make_unique<TStatusServer>([&engine] { return ReadAgentFigures(engine); }, limits);
    server->SetLogSource([&engine](uint64_t after) { return LogAfter(engine.Log, after); });
    QString error;
    if (!server->Listen(address, static_cast<quint16>(port), &error)) {
        engine.WriteLog(QStringLiteral("!Err"), failed + QLatin1Char(' ') + endpoint(address, port) + QStringLiteral(": ") + error);
        return nullptr;
    }
    engine.WriteLog(QStringLiteral("-OK-"), QStringLiteral("Otevření stavového serveru HTTP ") + endpoint(address, port));
    return server;
}

}  // namespace orvex
