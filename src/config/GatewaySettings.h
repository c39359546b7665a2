// Settings for serving other devices: who may connect, how mail clients log in to the proxy, and
// TLS towards them. Read and written by IniFile (keys of "Option" and the "Clients" section).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ProfileFile;

// A client account: a device or program that logs in to the proxy.
struct ClientAccount {
    std::string User;
    std::string Secret; // crypt(3) hash of the password (yescrypt or SHA-512), never the password
    std::string Domain; // the entry it always sends through; empty: chosen by the sender
};

// ClientAuth values.
enum ClientAuthMode : std::int32_t {
    ClientAuthOff = 0,     // no login from clients
    ClientAuthOthers = 1,  // clients may log in; those not on loopback must
    ClientAuthEveryone = 2 // every client must log in, loopback too
};

// ClientTls values.
enum ClientTlsMode : std::int32_t {
    ClientTlsOff = 0,
    ClientTlsStartTls = 1,       // STARTTLS offered
    ClientTlsStartTlsAndPort = 2 // STARTTLS, and TLS from the first byte on ClientTlsPort
};

inline constexpr std::int32_t kDefaultClientTlsPort = 10465;

struct GatewaySettings {
    // "AllowFrom": addresses and prefixes allowed besides loopback. Absent from the file: every
    // address is allowed (as before the key existed) and the user is warned.
    bool AllowFromSet = false;
    std::string AllowFrom;
    std::int32_t ClientAuth = ClientAuthOff;
    std::int32_t ClientAuthPlain = 0; // 1: logins without TLS allowed from other machines
    std::int32_t ClientTls = ClientTlsOff;
    std::int32_t ClientTlsPort = kDefaultClientTlsPort;
    std::string ClientCert; // PEM files; empty: the self-signed pair beside the settings file
    std::string ClientKey;
    std::int32_t ClientTlsLegacy = 0; // 1: TLS 1.0 and 1.1 accepted from clients
    std::vector<ClientAccount> Clients;

    // Reads the "Option" keys and the "Clients" section; missing keys give the defaults.
    void Load(ProfileFile& file);
    // Writes them all (AllowFrom too, so the key exists from then on); does not flush.
    void Save(ProfileFile& file) const;
};
