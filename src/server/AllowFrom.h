// Which addresses may connect to the proxy: loopback always, and the addresses and prefixes of
// the AllowFrom setting ("192.168.1.0/24, 192.168.1.50, fd00::/8"). Consulted at accept.
//
// An IPv4 client that reaches an IPv6 socket shows as ::ffff:a.b.c.d; it is matched as IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

class AllowList {
  public:
    // Everyone allowed: the state when AllowFrom is absent on a non-loopback listen address.
    static AllowList everyone();

    // Parses the setting: items separated by commas, blanks or semicolons, each an IPv4 or
    // IPv6 address with an optional "/prefix". Gives false with `error` naming the first item
    // that is neither; the list is then loopback only, which refuses rather than opens.
    bool parse(const std::string& setting, std::string& error);

    // True for loopback (127.0.0.0/8, ::1) and for an address the setting names.
    bool allows(const sockaddr* address) const;
    bool allowsEveryone() const { return everyone_; }

  private:
    struct Prefix {
        bool v6 = false;
        std::array<std::uint8_t, 16> bytes{};
        int bits = 0;
    };
    static bool matches(const Prefix& prefix, bool v6, const std::uint8_t* bytes);

    std::vector<Prefix> prefixes_;
    bool everyone_ = false;
};

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopbackAddress(const sockaddr* address);
// The address as text ("192.0.2.7", "fd00::5"), without the port; IPv4-mapped shown as IPv4.
std::string addressText(const sockaddr* address);
