// TLS sessions (tickets) the upstream servers issued, kept for the next connection to the same
// server with the same trust: a resumed handshake skips the certificate exchange and, with a
// TLS 1.2 server, one round trip.
//
// Threads: shared by every session thread; every call locks.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct ssl_session_st;
struct TlsPolicy;

class TlsSessionCache {
  public:
    TlsSessionCache() = default;
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // The key of the sessions a connection under `policy` may resume: the server's name and
    // port and all that decides its trust, so entries whose trust differs never share one.
    static std::string keyOf(const TlsPolicy& policy);

    // The newest usable session for `key`, or null. A TLS 1.3 ticket is taken out (a ticket
    // serves one connection; the server issues new ones on it); a TLS 1.2 session stays.
    std::shared_ptr<ssl_session_st> take(const std::string& key);
    // Keeps a session the server issued; takes over one reference to it.
    void keep(const std::string& key, ssl_session_st* session);
    // Forgets a session the server would not resume, or whose server was not accepted.
    void drop(const std::string& key, const ssl_session_st* session);

  private:
    std::mutex mutex_;
    std::map<std::string, std::deque<std::shared_ptr<ssl_session_st>>> sessions_;
};
