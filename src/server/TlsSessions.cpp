// The cache of TLS sessions per upstream server and trust.
#include "server/TlsSessions.h"

#include <algorithm>
#include <ctime>

#include <openssl/ssl.h>

#include "Limits.h"
#include "server/Tls.h"

namespace {

// True once the session's issue time plus its lifetime has been reached; for example, issued at
// 1000 with a 7200-second timeout, it counts as expired from clock time 8200 on.
bool expired(const SSL_SESSION* session) {
    const auto issued = static_cast<long long>(SSL_SESSION_get_time(session));
    const auto lifetime = static_cast<long long>(SSL_SESSION_get_timeout(session));
    return issued + lifetime <= static_cast<long long>(std::time(nullptr));
}

} // namespace

// Joins server name, port, CA file and fingerprint with NUL separators, so two policies share a
// key only when all four parts are equal.
std::string TlsSessionCache::keyOf(const TlsPolicy& policy) {
    // NUL cannot occur in any of the parts: the key cannot be forged by a clever name.
    std::string key = policy.serverName;
    key += '\0';
    key += std::to_string(policy.port);
    key += '\0';
    key += policy.caFile;
    key += '\0';
    key += policy.fingerprint;
    return key;
}

// Entries are kept newest first by keep(), so the front is the one offered.
std::shared_ptr<SSL_SESSION> TlsSessionCache::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) {
        return nullptr;
    }
    auto& kept = found->second;
    // Unusable sessions at the front are thrown away while searching, so a list of stale entries
    // shrinks on each call.
    while (!kept.empty()) {
        std::shared_ptr<SSL_SESSION> session = kept.front();
        if (SSL_SESSION_is_resumable(session.get()) != 1 || expired(session.get())) {
            kept.pop_front();
            continue;
        }
        // A TLS 1.3 ticket leaves the cache with this call; a TLS 1.2 session stays at the front
        // for the next connection too.
        if (SSL_SESSION_get_protocol_version(session.get()) >= TLS1_3_VERSION) {
            kept.pop_front();
        }
        return session;
    }
    // Every session under the key was unusable: the key goes too, so empty lists do not pile up.
    sessions_.erase(found);
    return nullptr;
}

void TlsSessionCache::keep(const std::string& key, SSL_SESSION* session) {
    // Ownership is taken before locking, so the reference is freed by SSL_SESSION_free even on the
    // paths that discard it.
    std::shared_ptr<SSL_SESSION> owned(session, SSL_SESSION_free);
    std::lock_guard lock(mutex_);
    // At the server limit a new key evicts the map's first entry, the smallest key in order, not
    // the least recently used one.
    if (sessions_.size() >= limits::kTlsSessionServers && sessions_.count(key) == 0) {
        sessions_.erase(sessions_.begin());
    }
    auto& kept = sessions_[key];
    kept.push_front(std::move(owned));
    // The oldest session, at the back, makes room once a server holds more than the limit.
    if (kept.size() > limits::kTlsSessionsPerServer) {
        kept.pop_back();
    }
}

// Matches by pointer identity, removing every entry that holds this session, and removes the key
// when nothing is left.
void TlsSessionCache::drop(const std::string& key, const SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) {
        return;
    }
    auto& kept = found->second;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [session](const auto& held) { return held.get() == session; }),
               kept.end());
    if (kept.empty()) {
        sessions_.erase(found);
    }
}
