#include "server/ClientLogin.h"

#include <crypt.h>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>

#include "Limits.h"
#include "common/Wipe.h"

namespace {

std::string newSetting(const char* prefix) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the system's random source.
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting) == nullptr) {
        return {};
    }
    return setting;
}

// crypt_rn of `password` with `setting`, or empty when the library refused it.
std::string cryptWith(const std::string& password, const std::string& setting) {
    // About 32 KB of the library's work space: on the heap, not on a session thread's stack.
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data);
    std::string hash = result != nullptr && result[0] != '*' ? result : "";
    Wipe(data.get(), sizeof *data);
    return hash;
}

} // namespace

std::string hashClientPassword(const std::string& password) {
    for (const char* prefix : {"$y$", "$6$"}) {
        const std::string setting = newSetting(prefix);
        if (!setting.empty()) {
            std::string hash = cryptWith(password, setting);
            if (!hash.empty()) {
                return hash;
            }
        }
    }
    return {};
}

bool checkClientPassword(const std::string& password, const std::string& secret) {
    if (secret.empty() || secret[0] != '$') {
        return false;
    }
    const std::string hash = cryptWith(password, secret);
    return !hash.empty() && hash.size() == secret.size() &&
           CRYPTO_memcmp(hash.data(), secret.data(), hash.size()) == 0;
}

void LoginLockout::forgetOld(Clock::time_point now) {
    const auto window = std::chrono::seconds(limits::kLockoutWindowSeconds);
    for (auto it = records_.begin(); it != records_.end();) {
        Record& record = it->second;
        while (!record.failures.empty() && now - record.failures.front() >= window) {
            record.failures.pop_front();
        }
        it = record.failures.empty() && record.lockedUntil <= now ? records_.erase(it)
                                                                  : std::next(it);
    }
}

bool LoginLockout::locked(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(address);
    return found != records_.end() && found->second.lockedUntil > now;
}

bool LoginLockout::failed(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (records_.size() >= limits::kLockoutAddresses) {
        forgetOld(now);
    }
    if (records_.size() >= limits::kLockoutAddresses && records_.count(address) == 0) {
        // A flood of addresses (IPv6 makes them cheap): the table stays bounded, and the one
        // new address is not remembered; each of its sessions still ends after a few failures.
        return false;
    }
    Record& record = records_[address];
    const auto window = std::chrono::seconds(limits::kLockoutWindowSeconds);
    while (!record.failures.empty() && now - record.failures.front() >= window) {
        record.failures.pop_front();
    }
    record.failures.push_back(now);
    if (static_cast<int>(record.failures.size()) >= limits::kLockoutFailures) {
        record.lockedUntil = now + std::chrono::seconds(limits::kLockoutSeconds);
        record.failures.clear();
        return true;
    }
    return false;
}

LoginLockout& loginLockout() {
    static LoginLockout table;
    return table;
}
