/*
 * Test helpers that drive the engine directly. They rebuild the global upstream list through
 * proxyList(), open and start the listener on a probed free loopback port, and hand an accepted
 * loopback socket straight to startSubTask. Tests then poll activeSubTasks() to learn when
 * sessions start or end.
 */
#include "EngineSetup.h"

#include "ProcessState.h"
#include "server/Server.h"

namespace testsupport {

ProxyData entryFor(const std::string& domain, int port, std::int32_t method,
                   const std::string& user, const std::string& password) {
    ProxyData entry;
    entry.Domain = domain;
    entry.SMTP = "127.0.0.1";
    entry.Method = method;
    entry.User = user;
    entry.Passwd = password;
    entry.Port = port;
    return entry;
}

void setEntries(const std::vector<ProxyData>& entries) {
    proxyList().Clear();
    for (const ProxyData& entry : entries) {
        proxyList().Add(entry);
    }
}

int startEngineOnFreePort() {
    // Twenty probes bound the retries. The result is -1 when freePort fails or every probed port
    // was lost.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = freePort();
        if (port <= 0) {
            return -1;
        }
        // Another test may take the port between the probe and the open: try another.
        if (serverOpen("127.0.0.1", port)) {
            serverStart();
            return port;
        }
    }
    return -1;
}

int startSession() {
    int port = 0;
    // This listener only serves to get a connected pair and is closed after its one accept.
    const int listener = listenLoopback(&port);
    const int client = connectLoopback(port);
    const int accepted = acceptWithin(listener);
    closeSocketQuietly(listener);
    if (client < 0 || accepted < 0) {
        closeSocketQuietly(client);
        closeSocketQuietly(accepted);
        return -1;
    }
    startSubTask(accepted);
    return client;
}

bool waitForActiveSessions(int count, std::chrono::milliseconds timeout) {
    // The check is for an exact count, so waiting for 0 also waits out sessions started after the
    // call.
    return waitUntil([count] { return activeSubTasks() == count; }, timeout);
}

} // namespace testsupport
