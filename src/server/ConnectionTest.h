// The connection test (ConnectionTest.cpp): the upstream part of a session, run by hand.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "config/Proxydata.h"

struct ConnectionTestResult {
    bool ok = false;
    std::string summary; // what happened, in words for the user; no credential
};
// Runs the upstream part of a session for `entry` exactly as a session would (connect, TLS or
// STARTTLS, greeting, EHLO, login), then QUIT, on the calling thread, within the session
// deadlines. `transcript` gets every line sent (credentials as "***") and received. Setting
// `cancel` ends it at the next wait period of a line. Nothing is saved or traced as a secret.
ConnectionTestResult
testUpstream(const ProxyData& entry, const std::atomic<bool>& cancel,
             std::function<void(bool sent, const std::string& line)> transcript);
