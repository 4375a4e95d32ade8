#include "status/StatusHostNames.h"

#include "gateway/ClientAddressFilter.h"

#include <QRegularExpression>

namespace orvex {

namespace {

// Labels of letters, digits and hyphens separated by dots, as DNS names are written.
bool isHostName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$"));
    return name.size() <= 253 && re.match(name).hasMatch();
}

// The host part of a Host header value, lower case, without port and brackets.
QString hostPart(const QByteArray& value)
{
    QString h = QString::fromLatin1(value.trimmed()).toLower();
    if (h.startsWith(QLatin1Char('['))) {
        const int close = static_cast<int>(h.indexOf(QLatin1Char(']')));
        return close < 0 ? QString() : h.mid(1, close - 1);
    }
    const int colon = static_cast<int>(h.indexOf(QLatin1Char(':')));
    if (colon >= 0 && h.indexOf(QLatin1Char(':'), colon + 1) < 0)  // more colons: an IPv6 address without brackets
        h.truncate(colon);
    if (h.endsWith(QLatin1Char('.')))  // "localhost." is the same name
        h.chop(1);
    return h;
}

}  // namespace

QStringList ParseHostNames(const QString& text, QStringList* malformed)
{
    QStringList names;
    for (const QString& raw : text.split(QLatin1Char(','))) {
        const QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        QString name = entry.toLower();
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        if (isHostName(name))
            names << name;
        else if (malformed)
            *malformed << entry;
    }
    return names;
}

bool IsOwnHost(const QByteArray& host, const QHostAddress& local, const QStringList& names)
{
    if (host.trimmed().isEmpty())
        return true;
    const QString h = hostPart(host);
    if (h.isEmpty())
        return false;
    if (h == QLatin1String("localhost") || names.contains(h))
        return true;
    QHostAddress named;
    return ParseAddressLiteral(h, &named) && CanonicalAddress(named) == CanonicalAddress(local);
}

}  // namespace orvex
