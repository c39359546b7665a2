// TLS towards the upstream server: the trust an entry asks for, the contexts built from it, and
// one TLS connection over a connected socket. The same connection serves the other side too, as
// the server towards mail clients (TlsLink::accept, ClientTlsContext.h).
//
// Threads: a TlsLink belongs to the session thread that made it (or to whoever it is handed to,
// one thread at a time). TlsContexts is shared by every session; its lookups lock.
// Failure is reported by results (nullptr, false, TlsIo::Failed) and a text for the trace, never
// by exceptions. No text made here holds a secret.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/TlsSessions.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;

// What decides whether the server is accepted.
struct TlsPolicy {
    std::string serverName;  // the entry's server: a host name, or an IPv4/IPv6 literal
    std::string caFile;      // trust only these certificates; empty: the system store
    std::string fingerprint; // 64 lower-case hex digits (normaliseFingerprint); when set, only
                             // this certificate is accepted, whatever its chain and name
    int port = 0;            // the server's port: sessions are resumed per server and port
};

// The fingerprint setting as 64 lower-case hex digits, colons and letter case ignored. Gives
// false when the setting is neither empty nor exactly 64 hex digits.
bool normaliseFingerprint(const std::string& setting, std::string& normalised);
// SHA-256 of the certificate's DER bytes as lower-case hex (as normalised above); "" for none.
std::string fingerprintOf(x509_st* certificate);
// OpenSSL's newest error as text (`fallback` when it has none); its error queue is emptied.
std::string openSslError(const char* fallback);

// Why a CA file cannot be trusted to stay as it is (the file or its folder can be changed by
// other users), in words for the trace and the connection test; empty when nothing is wrong.
std::string caFileWarning(const std::string& caFile);

// Client contexts, one per trust source, built once and shared: loading the system store costs
// milliseconds that a session start should not pay every time. A CA file that changed on disk
// is loaded again.
class TlsContexts {
  public:
    TlsContexts() = default;
    TlsContexts(const TlsContexts&) = delete;
    TlsContexts& operator=(const TlsContexts&) = delete;

    // The context that trusts `caFile` alone, or the system store (OpenSSL's default verify
    // paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) when it is empty. nullptr with `error` set
    // when the file cannot be loaded.
    std::shared_ptr<ssl_ctx_st> get(const std::string& caFile, std::string& error);

    // The sessions the servers issued, for resumption.
    TlsSessionCache& sessions() { return sessions_; }

  private:
    TlsSessionCache sessions_;
    struct Cached {
        std::shared_ptr<ssl_ctx_st> context;
        long long stamp = 0; // modification time and size of the CA file when it was loaded
    };
    std::mutex mutex_;
    std::map<std::string, Cached> cache_;
};

// Outcome of one non-blocking TLS read or write.
enum class TlsIo {
    Done,      // bytes moved
    WantRead,  // nothing yet: wait until the socket is readable, then call again
    WantWrite, // wait until the socket is writable, then call again
    Closed,    // the server ended the TLS stream (close_notify, or its TCP close)
    Failed,    // protocol or socket failure; error() tells
};

// One TLS connection over a connected, non-blocking socket. Does not own the socket.
class TlsLink {
  public:
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Runs the handshake on `socket` (made non-blocking here) within `timeoutMillis` and checks
    // the server against `policy`. nullptr with `error` set (the verification error with the
    // certificate's subject and fingerprint, the handshake failure, or "timed out") when the
    // server is not accepted; nothing but the handshake has then crossed the socket.
    static std::unique_ptr<TlsLink> connect(int socket, const TlsPolicy& policy,
                                            TlsContexts& contexts, int timeoutMillis,
                                            std::string& error);

    // The server side of a handshake with a mail client on `socket` (made non-blocking here),
    // with the proxy's `context`, within `timeoutMillis`. nullptr with `error` set on failure.
    static std::unique_ptr<TlsLink> accept(int socket, ssl_ctx_st* context, int timeoutMillis,
                                           std::string& error);

    // Non-blocking: `done` is the number of bytes read, peeked at or written on Done.
    TlsIo read(char* into, std::size_t capacity, std::size_t& done);
    TlsIo peek(char* into, std::size_t capacity, std::size_t& done);
    TlsIo write(const char* bytes, std::size_t length, std::size_t& done);

    // True while the TLS layer holds bytes the socket no longer shows: read them before waiting
    // on the socket again, or the relay stalls.
    bool hasBuffered() const;
    // True when the last read or write could not go on until the socket is writable.
    bool wantsWrite() const { return wantsWrite_; }
    // Called by the library when the server issues a session (a TLS 1.3 ticket may come with
    // any later read): it is kept once the server has been accepted, never before.
    static int onNewSession(ssl_st* ssl, ssl_session_st* session);
    // Sends close_notify, without waiting for the server's; best effort.
    void shutdown();

    // Protocol and cipher, for the trace ("TLSv1.3 TLS_AES_256_GCM_SHA384").
    std::string description() const;
    // The last failure, for the trace.
    const std::string& error() const { return error_; }

  private:
    explicit TlsLink(ssl_st* ssl) : ssl_(ssl) {}
    void keepSession(ssl_session_st* session);
    void accepted();
    TlsIo outcome(int result);
    TlsIo transfer(int (*call)(ssl_st*, void*, std::size_t, std::size_t*), void* bytes,
                   std::size_t length, std::size_t& done);

    ssl_st* ssl_;
    std::string error_;
    bool shutDown_ = false;
    bool wantsWrite_ = false;
    bool broken_ = false; // after a fatal error the library must not send close_notify
    // Resumption: where the server's sessions go, under which key, and one issued before the
    // server was accepted (held until it is).
    TlsSessionCache* sessions_ = nullptr;
    std::string sessionKey_;
    bool accepted_ = false;
    ssl_session_st* pendingSession_ = nullptr;
};
