// Start-up of the engine: one path that the desktop program and the end-to-end tests' engine
// host both take, so the tests run the wiring the program ships with.
//
// Call on the thread that owns the settings file (the user-interface thread, or the engine
// host's main thread). Failures are reported as an Outcome (common/Outcome.h).
#pragma once

#include <functional>
#include <string>

#include "common/Outcome.h"
#include "config/Proxydata.h"
#include "server/EngineEvents.h"

// Reads the settings file (iniFile(), proxyList()), sets the diagnostic channel up as its
// DebugWrite says and traces "Start:". Never fails: missing settings mean the defaults.
void engineLoadSettings();

// Sets up what other devices may do (Gateway.h) from the settings, then opens the listener on
// the settings' ListenAddress and ListenPort and starts it. `gatewayProblems` gets what the user
// should hear about the gateway settings (empty when all is well; also traced). On failure,
// kind Unavailable with the message "cannot listen on <address> port <port>" and the system's
// errno (when it said why), or kind Internal when the listener's thread could not be made (the
// message then says so); nothing is listening then.
Outcome engineStartListener(std::string& gatewayProblems);

// Takes the engine's queued events: a rotated refresh token is stored in the settings file (the
// entry as saved goes to `tokenStored`, when given and stored); every other event goes to
// `report`. Gives whether any event went to `report`.
bool engineTakeEvents(const std::function<void(const EngineEvent&)>& report,
                      const std::function<void(const ProxyData&)>& tokenStored = {});
