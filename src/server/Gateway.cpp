/*
 * Builds the gateway settings into one GatewayConfig: the allow list, client login and accounts,
 * and a TLS context from the user's certificate or a self-signed pair. Each fault is added to
 * `problems` and traced, and the config is installed anyway. The finished config is swapped in
 * under a mutex as a shared pointer to const, so a holder of the previous pointer keeps it
 * unchanged until it lets go.
 */
#include "server/Gateway.h"

#include <arpa/inet.h>
#include <mutex>
#include <unistd.h>

#include "diag/Proginit.h"
#include "server/ClientTlsContext.h"
#include "server/Sockets.h"

namespace {

// Guards only the installed pointer, never the config behind it, which nobody changes once
// installed.
std::mutex gatewayMutex;
std::shared_ptr<const GatewayConfig> installed;

// Joins the texts with "; ": "A" then "B" gives "A; B".
void addProblem(std::string& problems, const std::string& text) {
    DebugLog("Warning: %s", text.c_str());
    if (!problems.empty()) {
        problems += "; ";
    }
    problems += text;
}

std::string hostName() {
    // Passing one byte less than the buffer keeps its zeroed last byte, so a cut-off name still
    // ends in a NUL.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

} // namespace

std::string clientCertPath(const GatewaySettings& settings, const std::string& settingsDir) {
    // With no ClientCert, the default lives in the settings directory, "<dir>/ClientCert.pem".
    return settings.ClientCert.empty() ? settingsDir + "/ClientCert.pem" : settings.ClientCert;
}

std::string clientKeyPath(const GatewaySettings& settings, const std::string& settingsDir) {
    if (!settings.ClientKey.empty()) {
        return settings.ClientKey;
    }
    // A certificate of the user's own without a key file: the key is in the same PEM file.
    return settings.ClientCert.empty() ? settingsDir + "/ClientKey.pem" : settings.ClientCert;
}

bool isLoopbackListenAddress(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    const std::uint32_t resolved = resolveAddress(address.c_str());
    // An address that resolves to nothing cannot be listened on: nobody reaches it.
    return resolved == kNoAddress || (ntohl(resolved) >> 24) == 127;
}

void configureGateway(const GatewaySettings& settings, const std::string& listenAddress,
                      const std::string& settingsDir, std::string& problems) {
    // Cleared first, so the text speaks of this call only.
    problems.clear();
    auto config = std::make_shared<GatewayConfig>();
    if (settings.AllowFromSet) {
        std::string error;
        if (!config->allow.parse(settings.AllowFrom, error)) {
            addProblem(problems, "AllowFrom: " + error + "; only this machine may connect");
        }
    } else if (!isLoopbackListenAddress(listenAddress)) {
        // Settings from before AllowFrom existed: every address was served, and still is, but
        // the user hears that anyone on the network can send through the stored accounts.
        config->allow = AllowList::everyone();
        addProblem(problems, "ListenAddress " + listenAddress +
                                 " is not a loopback address and AllowFrom is not set: every "
                                 "machine that can reach it may send mail through the stored "
                                 "accounts");
    }
    config->clientAuth = settings.ClientAuth;
    config->authPlain = settings.ClientAuthPlain == 1;
    config->clientTls = settings.ClientTls;
    config->tlsPort = settings.ClientTlsPort;
    config->accounts = settings.Clients;
    if (settings.ClientTls != ClientTlsOff) {
        const std::string cert = clientCertPath(settings, settingsDir);
        const std::string key = clientKeyPath(settings, settingsDir);
        std::string error;
        // A user's own certificate is used as given; only without one is
        // ensureSelfSignedCertificate asked for the pair, and its failure leaves `error` set and
        // no context.
        const bool ready = !settings.ClientCert.empty() ||
                           ensureSelfSignedCertificate(cert, key, hostName(), listenAddress, error);
        if (ready) {
            config->tlsContext =
                makeClientTlsContext(cert, key, settings.ClientTlsLegacy == 1, error);
        }
        // An empty context stands for TLS towards clients being off, whichever of the two steps
        // failed.
        if (!config->tlsContext) {
            addProblem(problems, "TLS towards clients is off: " + error);
        } else {
            DebugLog("Client TLS certificate sha256=%s", certificateFingerprint(cert).c_str());
        }
    }
    // Locked only for the swap, after the file and TLS work, so currentGateway callers never wait
    // on that work.
    std::lock_guard lock(gatewayMutex);
    installed = std::move(config);
}

std::shared_ptr<const GatewayConfig> currentGateway() {
    std::lock_guard lock(gatewayMutex);
    // Installs an empty config the first time, so callers always get a pointer that is not null.
    if (!installed) {
        installed = std::make_shared<GatewayConfig>();
    }
    return installed;
}
