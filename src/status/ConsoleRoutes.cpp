/*
 * Answers the console's GET requests. The fixed paths in Assets get bytes read from the
 * compiled-in resources, and StatePath gets JSON built from the sources' figures and log slice.
 * Every reply carries the guard headers; the state is marked no-store and the assets no-cache.
 * IsConsolePath checks the same paths, so a path added to one must be handled by both.
 */
#include "status/ConsoleRoutes.h"

#include "status/AgentFigures.h"
#include "status/ConsoleState.h"

#include <QFile>
#include <QHash>

// Resources of a static library are registered by hand (outside any namespace).
static void initConsoleResources() { Q_INIT_RESOURCE(console); }

namespace orvex {

namespace {

struct Asset {
    const char* Path;
    const char* Resource;
    const char* ContentType;
};

// Each entry maps a URL path to its resource and content type, and both ConsoleReply and
// IsConsolePath walk this table.
constexpr Asset Assets[] = {
    {"/", ":/console/index.html", "text/html; charset=utf-8"},
    {"/console.js", ":/console/console.js", "text/javascript; charset=utf-8"},
    {"/console.css", ":/console/console.css", "text/css; charset=utf-8"},
};

constexpr char StatePath[] = "/console/state";

// The page loads only what comes from this server, runs no inline script and may not be
// framed by another site's page.
QList<QPair<QByteArray, QByteArray>> guardHeaders()
{
    return {{"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
             "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"}};
}

// Read once: the resources do not change while the agent runs.
const QByteArray& assetBytes(const Asset& asset)
{
    // Entries are keyed by the address of the entry in Assets. A resource that fails to open is
    // cached as an empty body and is not tried again.
    static QHash<const Asset*, QByteArray> loaded;
    auto it = loaded.find(&asset);
    if (it == loaded.end()) {
        initConsoleResources();
        QFile f(QString::fromLatin1(asset.Resource));
        it = loaded.insert(&asset, f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray());
    }
    return *it;
}

}  // namespace

bool IsConsolePath(const QString& path)
{
    if (path == QLatin1String(StatePath))
        return true;
    for (const Asset& a : Assets)
        if (path == QLatin1String(a.Path))
            return true;
    return false;
}

std::optional<TStatusReply> ConsoleReply(const QString& path, const QUrlQuery& query, const TConsoleSources& sources)
{
    TStatusReply reply;
    reply.Headers = guardHeaders();
    if (path == QLatin1String(StatePath)) {
        bool ok = false;
        // A missing or non-numeric after gives 0, the slice from the log's start; with no Log
        // source the slice is empty.
        const qulonglong after = query.queryItemValue(QStringLiteral("after")).toULongLong(&ok);
        const TLogSlice log = sources.Log ? sources.Log(ok ? after : 0) : TLogSlice{};
        reply.ContentType = "application/json";
        reply.Body = ConsoleStateJson(sources.Figures(), log);
        reply.Headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
        return reply;
    }
    for (const Asset& a : Assets) {
        if (path != QLatin1String(a.Path))
            continue;
        reply.ContentType = a.ContentType;
        reply.Body = assetBytes(a);
        reply.Headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
        return reply;
    }
    // None tells the caller that the path is not the console's.
    return std::nullopt;
}

}  // namespace orvex
