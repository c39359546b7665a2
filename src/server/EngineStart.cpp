/*
 * Start steps for the controlling thread: engineLoadSettings reads the settings and sets up debug
 * output, and engineStartListener then configures the gateway and opens and starts the listener.
 * engineTakeEvents is called afterwards to drain the engine's events.
 */
#include "server/EngineStart.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "config/Inifile.h"
#include "config/TokenStore.h"
#include "diag/Proginit.h"
#include "server/Engine.h"
#include "server/Gateway.h"

void engineLoadSettings() {
    // The file is loaded first so that DebugWrite holds the saved setting when debug output is set
    // up.
    iniFile().Load();
    DebugSetupFromSetting(iniFile().DebugWrite);
    DebugLog("Start:");
}

Outcome engineStartListener(std::string& gatewayProblems) {
    // Gateway problems are collected in `gatewayProblems` and do not stop the listener from
    // starting.
    configureGateway(iniFile().Gateway, iniFile().ListenAddress, iniFile().CurrentDir,
                     gatewayProblems);
    // errno is cleared so that a failure which sets none reports 0 rather than a stale value.
    errno = 0;
    if (!serverOpen(iniFile().ListenAddress.c_str(), iniFile().ListenPort)) {
        const int error = errno; // left by the failed step; serverOpen reports only false
        return Outcome::failure(Outcome::Kind::Unavailable,
                                "cannot listen on " + iniFile().ListenAddress + " port " +
                                    std::to_string(iniFile().ListenPort),
                                error);
    }
    // A listener without its thread serves nothing: the user must hear of it as of a port
    // that cannot be opened.
    if (!serverStart()) {
        const int error = errno;
        return Outcome::failure(Outcome::Kind::Internal,
                                "cannot listen on " + iniFile().ListenAddress + " port " +
                                    std::to_string(iniFile().ListenPort) +
                                    ": the listener's thread could not be started (" +
                                    std::strerror(error) + ")",
                                error);
    }
    return Outcome::success();
}

bool engineTakeEvents(const std::function<void(const EngineEvent&)>& report,
                      const std::function<void(const ProxyData&)>& tokenStored) {
    bool reported = false;
    // Rotated tokens are stored rather than reported, and tokenStored runs only when storing
    // succeeded and a callback was given; the result is true when any other event went to
    // `report`.
    for (const EngineEvent& event : engineServices().events.take()) {
        if (event.kind == EngineEvent::Kind::RefreshTokenRotated) {
            ProxyData stored;
            if (storeRotatedRefreshToken(event, &stored) && tokenStored) {
                tokenStored(stored);
            }
            continue;
        }
        report(event);
        reported = true;
    }
    return reported;
}
