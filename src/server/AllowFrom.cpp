/*
 * Decides whether a peer address is let in: parse turns a setting of IPv4 and IPv6 addresses with
 * optional prefix lengths into prefixes, and allows checks a socket address against them. Every
 * address is first reduced to 4 or 16 bytes, an IPv4-mapped IPv6 address to its IPv4 part, so that
 * it matches IPv4 prefixes.
 */
#include "server/AllowFrom.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

// The address as IPv4 (4 bytes) or IPv6 (16 bytes); an IPv4-mapped IPv6 address as IPv4.
bool addressBytes(const sockaddr* address, bool& v6, std::uint8_t* bytes) {
    // A null address or any family other than AF_INET and AF_INET6 gives false and leaves bytes
    // unset; callers pass 16 bytes of room.
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(bytes, &v4->sin_addr, 4);
        v6 = false;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* six = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
            std::memcpy(bytes, six->sin6_addr.s6_addr + 12, 4);
            v6 = false;
        } else {
            std::memcpy(bytes, six->sin6_addr.s6_addr, 16);
            v6 = true;
        }
        return true;
    }
    return false;
}

bool isSeparator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t';
}

} // namespace

AllowList AllowList::everyone() {
    AllowList list;
    list.everyone_ = true;
    return list;
}

// Items are split on commas, semicolons, spaces or tabs, and runs of separators are skipped, so an
// empty setting gives an empty list that lets in only loopback. Any bad item clears the list and
// returns false, with error naming that item.
bool AllowList::parse(const std::string& setting, std::string& error) {
    prefixes_.clear();
    everyone_ = false;
    std::size_t at = 0;
    while (at < setting.size()) {
        if (isSeparator(setting[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < setting.size() && !isSeparator(setting[end])) {
            ++end;
        }
        const std::string item = setting.substr(at, end - at);
        at = end;
        const std::size_t slash = item.find('/');
        const std::string host = item.substr(0, slash);
        Prefix prefix;
        if (inet_pton(AF_INET, host.c_str(), prefix.bytes.data()) == 1) {
            prefix.bits = 32;
        } else if (inet_pton(AF_INET6, host.c_str(), prefix.bytes.data()) == 1) {
            prefix.v6 = true;
            prefix.bits = 128;
        } else {
            error = "not an address: " + item;
            prefixes_.clear();
            return false;
        }
        if (slash != std::string::npos) {
            const std::string digits = item.substr(slash + 1);
            int bits = 0;
            bool ok = !digits.empty() && digits.size() <= 3;
            for (const char c : digits) {
                ok = ok && c >= '0' && c <= '9';
                bits = bits * 10 + (c - '0');
            }
            if (!ok || bits > prefix.bits) {
                error = "not a prefix length: " + item;
                prefixes_.clear();
                return false;
            }
            prefix.bits = bits;
        }
        prefixes_.push_back(prefix);
    }
    return true;
}

// Whole bytes are compared first, then the top rest bits of the next byte; for example, /20
// compares two bytes and then the third under mask 0xF0, and /0 matches any address of its family.
bool AllowList::matches(const Prefix& prefix, bool v6, const std::uint8_t* bytes) {
    if (prefix.v6 != v6) {
        return false;
    }
    const int whole = prefix.bits / 8;
    if (std::memcmp(prefix.bytes.data(), bytes, static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = prefix.bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (prefix.bytes[static_cast<std::size_t>(whole)] & mask) == (bytes[whole] & mask);
}

bool AllowList::allows(const sockaddr* address) const {
    // Loopback passes even with an empty list.
    if (everyone_ || isLoopbackAddress(address)) {
        return true;
    }
    bool v6 = false;
    std::uint8_t bytes[16];
    if (!addressBytes(address, v6, bytes)) {
        return false;
    }
    for (const Prefix& prefix : prefixes_) {
        if (matches(prefix, v6, bytes)) {
            return true;
        }
    }
    return false;
}

bool isLoopbackAddress(const sockaddr* address) {
    bool v6 = false;
    std::uint8_t bytes[16];
    if (!addressBytes(address, v6, bytes)) {
        return false;
    }
    if (!v6) {
        // Any 127.x.x.x address counts, including an IPv4-mapped one; for IPv6, only ::1 counts.
        return bytes[0] == 127;
    }
    static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, kLoopback6, 16) == 0;
}

std::string addressText(const sockaddr* address) {
    bool v6 = false;
    std::uint8_t bytes[16];
    if (!addressBytes(address, v6, bytes)) {
        // A null address or an unknown family gives "?" in place of an address.
        return "?";
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}
