// The status server as the front ends run it: started after start-up with the engine's
// settings, and moved or set up anew when a reload or a dialog changes its keys, or when
// its certificate or key file was renewed in place. A server
// that gives way keeps serving the connections it has until they end; new connections
// meet the new one.
#pragma once

#include "engine/SettingsTaker.h"
#include "status/StatusServer.h"

#include <QTimer>
#include <memory>
#include <vector>

namespace orvex {

class TAgentEngine;

// What is wrong with the status server's keys: a port or an address that is none, a
// certificate or key that cannot be read, a malformed user entry. Nothing while it is off.
void CheckStatusSettings(const TAgentSettings& next, TSettingProblems& problems);

class TStatusService : public TSettingsTaker {
public:
    explicit TStatusService(TAgentEngine& engine, TStatusLimits limits = {});
    ~TStatusService() override;
    TStatusService(const TStatusService&) = delete;
    TStatusService& operator=(const TStatusService&) = delete;

    // After FormCreate; Stop before the shutdown sequence (the server reads the engine).
    void Start();
    void Stop();
    TStatusServer* Server() const { return Current.get(); }

    void CheckSettings(const TAgentSettings& next, const QStringList& changed, TSettingProblems& problems) const override;
    bool PrepareSettings(const TAgentSettings& next, const QStringList& changed, QString* error) override;
    void TakeSettings(const TAgentSettings& next, const QStringList& changed) override;

private:
    void dropIdleRetired();
    // The status keys changed, or the certificate and key files they name were renewed
    // (their bytes differ from those the running server was set up with).
    bool needsNewServer(const TAgentSettings& next, const QStringList& changed) const;

    TAgentEngine& Engine;
    TStatusLimits Limits;
    std::unique_ptr<TStatusServer> Current;
    std::vector<std::unique_ptr<TStatusServer>> Retired;  // no longer listening, connections left
    QTimer RetiredCheck;
    QByteArray TlsFiles;  // the certificate's and the key's bytes the server was set up with
};

}  // namespace orvex
