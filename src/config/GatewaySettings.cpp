/*
 * Moves the gateway settings between GatewaySettings fields and a ProfileFile: the "Option" keys
 * for allowed addresses, client login and client TLS, and the numbered User, Secret and Domain
 * keys of the "Clients" section. Load forces each mode value into its known range and caps how
 * many accounts it reads. Save writes every key, then removes numbered keys left from a longer
 * stored list. Neither method flushes the file.
 */
#include "config/GatewaySettings.h"

#include <cstdio>

#include "config/ProfileFile.h"

namespace {

constexpr const char* kOption = "Option";
constexpr const char* kClients = "Clients";
// A larger "Count" can only come from a damaged file.
constexpr std::int32_t kMaxClients = 1000;

// Pads n to three digits, so n = 7 gives "User007"; n = 1234 gives "User1234".
std::string AccountKey(const char* name, std::int32_t n) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%03d", name, n);
    return key;
}

// A value outside 0..highest reads as 0, the off mode; for example, ClientTls 5 becomes 0.
std::int32_t OneOf(std::int32_t value, std::int32_t highest) {
    return value >= 0 && value <= highest ? value : 0;
}

} // namespace

void GatewaySettings::Load(ProfileFile& file) {
    // Presence is kept apart from the value, since an absent key and an empty one mean different
    // things.
    AllowFromSet = file.Has(kOption, "AllowFrom");
    AllowFrom = file.Read(kOption, "AllowFrom");
    ClientAuth = OneOf(ProfileInt(file.Read(kOption, "ClientAuth"), 0), ClientAuthEveryone);
    ClientAuthPlain = ProfileInt(file.Read(kOption, "ClientAuthPlain"), 0) == 1 ? 1 : 0;
    ClientTls = OneOf(ProfileInt(file.Read(kOption, "ClientTls"), 0), ClientTlsStartTlsAndPort);
    ClientTlsPort = ProfileInt(file.Read(kOption, "ClientTlsPort"), kDefaultClientTlsPort);
    ClientCert = file.Read(kOption, "ClientCert");
    ClientKey = file.Read(kOption, "ClientKey");
    ClientTlsLegacy = ProfileInt(file.Read(kOption, "ClientTlsLegacy"), 0) == 1 ? 1 : 0;
    Clients.clear();
    const std::int32_t count = ProfileInt(file.Read(kClients, "Count"), 0);
    // A negative or zero count gives no accounts.
    for (std::int32_t n = 0; n < count && n < kMaxClients; ++n) {
        ClientAccount account;
        account.User = file.Read(kClients, AccountKey("User", n));
        account.Secret = file.Read(kClients, AccountKey("Secret", n));
        account.Domain = file.Read(kClients, AccountKey("Domain", n));
        Clients.push_back(std::move(account));
    }
}

void GatewaySettings::Save(ProfileFile& file) const {
    file.Write(kOption, "AllowFrom", AllowFrom);
    file.Write(kOption, "ClientAuth", std::to_string(ClientAuth));
    file.Write(kOption, "ClientAuthPlain", std::to_string(ClientAuthPlain));
    file.Write(kOption, "ClientTls", std::to_string(ClientTls));
    file.Write(kOption, "ClientTlsPort", std::to_string(ClientTlsPort));
    file.Write(kOption, "ClientCert", ClientCert);
    file.Write(kOption, "ClientKey", ClientKey);
    file.Write(kOption, "ClientTlsLegacy", std::to_string(ClientTlsLegacy));
    const auto count = static_cast<std::int32_t>(Clients.size());
    const std::int32_t stored = ProfileInt(file.Read(kClients, "Count"), 0);
    file.Write(kClients, "Count", std::to_string(count));
    for (std::int32_t n = 0; n < count; ++n) {
        const ClientAccount& account = Clients[static_cast<std::size_t>(n)];
        file.Write(kClients, AccountKey("User", n), account.User);
        file.Write(kClients, AccountKey("Secret", n), account.Secret);
        file.Write(kClients, AccountKey("Domain", n), account.Domain);
    }
    // Accounts removed since the last save leave no hash behind.
    for (std::int32_t n = count; n < stored && n < kMaxClients; ++n) {
        file.Remove(kClients, AccountKey("User", n));
        file.Remove(kClients, AccountKey("Secret", n));
        file.Remove(kClients, AccountKey("Domain", n));
    }
}
