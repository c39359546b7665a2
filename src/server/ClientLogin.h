// Logins of mail clients to the proxy: the accounts' password hashes (crypt(3) from libcrypt),
// and the table of addresses locked out after too many wrong logins.
//
// Threads: the hash functions may be called from any thread; LoginLockout locks.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

// A new salted hash of `password` for the settings file: yescrypt, or SHA-512 where the library
// has no yescrypt. Empty when neither could be made.
std::string hashClientPassword(const std::string& password);
// True when `password` gives `secret` again. A secret that is no crypt(3) hash never matches.
bool checkClientPassword(const std::string& password, const std::string& secret);

// Wrong logins per client address: an address with too many in a sliding window is refused for
// a while (Limits.h), whatever account it tries.
class LoginLockout {
  public:
    using Clock = std::chrono::steady_clock;

    bool locked(const std::string& address, Clock::time_point now = Clock::now());
    // Counts a wrong login; gives true when the address is locked from now on.
    bool failed(const std::string& address, Clock::time_point now = Clock::now());

  private:
    struct Record {
        std::deque<Clock::time_point> failures; // within the window, oldest first
        Clock::time_point lockedUntil{};
    };
    void forgetOld(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

// The one table of the process.
LoginLockout& loginLockout();
