// What the proxy offers to other devices, as the engine uses it: who may connect, whether
// clients log in and with which accounts, and TLS towards clients. Built from the settings by
// configureGateway before the listener opens; every session takes the current one at its start.
//
// Threads: configureGateway on the controlling thread; currentGateway from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/GatewaySettings.h"
#include "server/AllowFrom.h"

struct ssl_ctx_st;

struct GatewayConfig {
    AllowList allow; // loopback only until configured
    std::int32_t clientAuth = ClientAuthOff;
    bool authPlain = false;
    std::int32_t clientTls = ClientTlsOff;
    std::int32_t tlsPort = kDefaultClientTlsPort;
    std::shared_ptr<ssl_ctx_st> tlsContext; // set while TLS towards clients is on and usable
    std::vector<ClientAccount> accounts;
};

// Builds and installs the gateway from the settings. `settingsDir` holds the self-signed
// certificate when the settings name none. `problems` gets what the user should know, in
// words (an AllowFrom that does not parse, a certificate that cannot be used, every address
// allowed by default); empty when all is well. The gateway is installed whatever happened,
// each faulty part at its closed setting (loopback only, no TLS).
void configureGateway(const GatewaySettings& settings, const std::string& listenAddress,
                      const std::string& settingsDir, std::string& problems);
// The installed gateway; loopback only with nothing else when none was configured.
std::shared_ptr<const GatewayConfig> currentGateway();

// The certificate and key that TLS towards clients uses with these settings: the user's, or the
// self-signed pair beside the settings file. A ClientCert without ClientKey holds both.
std::string clientCertPath(const GatewaySettings& settings, const std::string& settingsDir);
std::string clientKeyPath(const GatewaySettings& settings, const std::string& settingsDir);
// True when `address` (the listen address setting) reaches only this machine.
bool isLoopbackListenAddress(const std::string& address);
