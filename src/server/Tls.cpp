// TLS towards the upstream server, on OpenSSL: trust contexts, the handshake with its checks, and
// non-blocking reads and writes.
#include "server/Tls.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Limits.h"
#include "diag/Proginit.h"

namespace {

constexpr std::size_t kFingerprintDigits = 64;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The fingerprint as `openssl x509 -fingerprint -sha256` shows it, so a user can compare them.
std::string fingerprintForTrace(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (!text.empty()) {
            text += ':';
        }
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return text;
}

std::string subjectOf(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) {
        return {};
    }
    X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    std::string text(data != nullptr && length > 0 ? data : "",
                     length > 0 ? static_cast<std::size_t>(length) : 0);
    BIO_free(out);
    return text;
}

// What the certificate check saw during one handshake: the server's certificate and the first
// verification error.
struct VerifyNote {
    bool pinned = false; // a fingerprint decides: chain and name errors do not end the handshake
    int error = X509_V_OK;
    int depth = 0;
    std::string subject;
    std::string fingerprint;
};

int verifyNoteIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int noteVerification(int preverified, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* note = ssl != nullptr ? static_cast<VerifyNote*>(SSL_get_ex_data(ssl, verifyNoteIndex()))
                                : nullptr;
    if (note == nullptr) {
        return preverified;
    }
    if (note->subject.empty()) {
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        note->subject = subjectOf(leaf);
        note->fingerprint = fingerprintOf(leaf);
    }
    if (preverified == 0 && note->error == X509_V_OK) {
        note->error = X509_STORE_CTX_get_error(store);
        note->depth = X509_STORE_CTX_get_error_depth(store);
    }
    return note->pinned ? 1 : preverified;
}

int linkIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A resumed handshake shows no certificate, so nothing was checked: the certificate kept with
// the session is checked against the trust of today (a CA file may have changed) and against
// the server's name, exactly as a full handshake would check it.
bool verifyResumed(SSL* ssl, std::string& error) {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    X509_STORE_CTX* check = X509_STORE_CTX_new();
    bool ok = leaf != nullptr && check != nullptr &&
              X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)), leaf,
                                  SSL_get_peer_cert_chain(ssl)) == 1 &&
              X509_STORE_CTX_set_default(check, "ssl_server") == 1 &&
              X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(check), SSL_get0_param(ssl)) == 1;
    if (ok && X509_verify_cert(check) != 1) {
        ok = false;
        error = std::string("certificate not accepted: ") +
                X509_verify_cert_error_string(X509_STORE_CTX_get_error(check)) +
                " (resumed session); subject=" + subjectOf(leaf) +
                "; sha256=" + fingerprintForTrace(fingerprintOf(leaf));
    } else if (!ok) {
        error = openSslError("resumed session: its certificate cannot be checked");
    }
    X509_STORE_CTX_free(check);
    return ok;
}

bool isAddressLiteral(const std::string& name) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

bool makeNonBlocking(int socket) {
    const int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for `events` on the socket until the deadline; false when it passed or waiting failed.
bool waitFor(int socket, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{socket, events, 0};
        const int count = poll(&entry, 1, static_cast<int>(left.count()));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return count > 0;
    }
}

// Modification time and size of a CA file, from its own entry (a link is not followed); -1
// when there is none.
long long fileStamp(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return -1;
    }
    return static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec +
           static_cast<long long>(status.st_size) * 7919;
}

// The bytes of a CA file: not through a link, never waiting (a FIFO or a device would hold the
// session for good), only a regular file of a sane size.
bool readCaFile(const std::string& path, std::string& text, std::string& error) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = "CA file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        error = "CA file " + path + ": not a regular file";
        return false;
    }
    if (status.st_size > static_cast<off_t>(limits::kCaFileMax)) {
        close(fd);
        error = "CA file " + path + ": larger than 1 MiB";
        return false;
    }
    text.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = read(fd, text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // the file shrank meanwhile: what was read is checked like the rest
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    close(fd);
    return true;
}

// Loads the certificates of a CA file's text into the context's trust store.
bool trustCertificates(SSL_CTX* context, const std::string& text) {
    BIO* input = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (input == nullptr) {
        return false;
    }
    STACK_OF(X509_INFO)* found = PEM_X509_INFO_read_bio(input, nullptr, nullptr, nullptr);
    BIO_free(input);
    if (found == nullptr) {
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(found); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(found, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) {
            ++added;
        }
    }
    sk_X509_INFO_pop_free(found, X509_INFO_free);
    return added > 0;
}

std::shared_ptr<SSL_CTX> newContext(const std::string& caFile, std::string& error) {
    std::string caText;
    if (!caFile.empty() && !readCaFile(caFile, caText, error)) {
        return nullptr;
    }
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        error = openSslError("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX* raw = context.get();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    // Many SMTP servers close the TCP connection after 221 without close_notify; SMTP marks the
    // end of its data itself, so that is an ordinary end here, not a truncation.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, noteVerification);
    // Sessions are kept per server and trust by TlsSessionCache, not inside the context.
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(raw, TlsLink::onNewSession);
    ERR_clear_error();
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(raw) == 1
                                       : trustCertificates(raw, caText);
    if (!loaded) {
        error = "CA file " + caFile + ": " + openSslError("no certificate could be read");
        return nullptr;
    }
    return context;
}

// A path that another user could replace or rewrite: writable by group or others, or owned by
// someone other than this user and root. A folder with the sticky bit (/tmp) protects the names
// of other users' files in it.
bool othersMayChange(const struct stat& status, bool folder) {
    const bool foreign = status.st_uid != geteuid() && status.st_uid != 0;
    const bool sticky = folder && (status.st_mode & S_ISVTX) != 0;
    return foreign || ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky);
}

} // namespace

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

bool normaliseFingerprint(const std::string& setting, std::string& normalised) {
    normalised.clear();
    for (const char c : setting) {
        if (c == ':') {
            continue;
        }
        if (!isHexDigit(c)) {
            normalised.clear();
            return false;
        }
        normalised += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Anything but an empty setting must be a whole fingerprint: a value of colons alone is a
    // broken pin, not "no pin".
    if (!setting.empty() && normalised.size() != kFingerprintDigits) {
        normalised.clear();
        return false;
    }
    return true;
}

std::string caFileWarning(const std::string& caFile) {
    if (caFile.empty()) {
        return {};
    }
    struct stat status {};
    if (lstat(caFile.c_str(), &status) == 0 && othersMayChange(status, false)) {
        return "CA file " + caFile + " can be changed by other users";
    }
    const std::size_t slash = caFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : caFile.substr(0, slash);
    if (stat(folder.c_str(), &status) == 0 && othersMayChange(status, true)) {
        return "CA folder " + folder + " can be changed by other users";
    }
    return {};
}

std::shared_ptr<SSL_CTX> TlsContexts::get(const std::string& caFile, std::string& error) {
    const long long stamp = caFile.empty() ? 0 : fileStamp(caFile);
    {
        std::lock_guard lock(mutex_);
        const auto found = cache_.find(caFile);
        if (found != cache_.end() && found->second.stamp == stamp) {
            return found->second.context;
        }
    }
    // Read and built without the lock: a slow or hostile file holds up this session only,
    // never the sessions of the other entries.
    std::shared_ptr<SSL_CTX> context = newContext(caFile, error);
    if (!context) {
        return nullptr;
    }
    if (const std::string warning = caFileWarning(caFile); !warning.empty()) {
        DebugLog("%s", warning.c_str());
    }
    std::lock_guard lock(mutex_);
    cache_[caFile] = Cached{context, stamp};
    return context;
}

TlsLink::~TlsLink() {
    SSL_free(ssl_);
    if (pendingSession_ != nullptr) {
        SSL_SESSION_free(pendingSession_);
    }
}

int TlsLink::onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* link = static_cast<TlsLink*>(SSL_get_ex_data(ssl, linkIndex()));
    if (link == nullptr || link->sessions_ == nullptr) {
        return 0; // not kept: the library frees it
    }
    link->keepSession(session);
    return 1;
}

void TlsLink::keepSession(SSL_SESSION* session) {
    if (accepted_) {
        sessions_->keep(sessionKey_, session);
        return;
    }
    if (pendingSession_ != nullptr) {
        SSL_SESSION_free(pendingSession_);
    }
    pendingSession_ = session;
}

void TlsLink::accepted() {
    accepted_ = true;
    if (pendingSession_ != nullptr && sessions_ != nullptr) {
        sessions_->keep(sessionKey_, pendingSession_);
        pendingSession_ = nullptr;
    }
}

std::unique_ptr<TlsLink> TlsLink::connect(int socket, const TlsPolicy& policy,
                                          TlsContexts& contexts, int timeoutMillis,
                                          std::string& error) {
    std::shared_ptr<SSL_CTX> context = contexts.get(policy.caFile, error);
    if (!context) {
        return nullptr;
    }
    if (!makeNonBlocking(socket)) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    SSL* ssl = SSL_new(context.get());
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        error = openSslError("cannot start TLS");
        return nullptr;
    }
    std::unique_ptr<TlsLink> link(new TlsLink(ssl));
    link->sessions_ = &contexts.sessions();
    link->sessionKey_ = TlsSessionCache::keyOf(policy);
    SSL_set_ex_data(ssl, linkIndex(), link.get());
    const std::shared_ptr<SSL_SESSION> offered = link->sessions_->take(link->sessionKey_);
    if (offered && SSL_set_session(ssl, offered.get()) != 1) {
        ERR_clear_error(); // a full handshake then
    }
    // A session the server refused, or that led to no accepted server, is not offered again.
    const auto dropOffered = [&] {
        if (offered) {
            link->sessions_->drop(link->sessionKey_, offered.get());
        }
    };

    VerifyNote note;
    note.pinned = !policy.fingerprint.empty();
    SSL_set_ex_data(ssl, verifyNoteIndex(), &note);
    if (isAddressLiteral(policy.serverName)) {
        // No SNI for an address; the certificate must name the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), policy.serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, policy.serverName.c_str());
        // The name must be in the subjectAltName: a certificate without one is not accepted on
        // its subject's common name.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                   X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        SSL_set1_host(ssl, policy.serverName.c_str());
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl);
        if (result == 1) {
            break;
        }
        const int failure = SSL_get_error(ssl, result);
        const int systemError = errno;
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(socket, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                dropOffered();
                error = "TLS handshake timed out";
                link->broken_ = true;
                SSL_set_ex_data(ssl, verifyNoteIndex(), nullptr);
                return nullptr;
            }
            continue;
        }
        link->broken_ = true;
        dropOffered();
        if (note.error != X509_V_OK) {
            error = std::string("certificate not accepted: ") +
                    X509_verify_cert_error_string(note.error) + " (depth " +
                    std::to_string(note.depth) + "); subject=" + note.subject +
                    "; sha256=" + fingerprintForTrace(note.fingerprint);
        } else if (failure == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            error = systemError != 0 ? std::string("TLS handshake: ") + std::strerror(systemError)
                                     : "TLS handshake: the server closed the connection";
        } else {
            error = "TLS handshake: " + openSslError("failed");
        }
        SSL_set_ex_data(ssl, verifyNoteIndex(), nullptr);
        return nullptr;
    }
    SSL_set_ex_data(ssl, verifyNoteIndex(), nullptr);

    const bool resumed = SSL_session_reused(ssl) == 1;
    if (!resumed) {
        dropOffered();
    } else if (!note.pinned && !verifyResumed(ssl, error)) {
        dropOffered();
        link->broken_ = true;
        return nullptr;
    }
    if (note.pinned) {
        const std::string seen = fingerprintOf(SSL_get0_peer_certificate(ssl));
        if (seen != policy.fingerprint) {
            error = "certificate fingerprint does not match; subject=" +
                    subjectOf(SSL_get0_peer_certificate(ssl)) +
                    "; sha256=" + fingerprintForTrace(seen);
            // Nothing but the handshake has crossed; the connection is dropped without a word.
            link->broken_ = true;
            dropOffered();
            return nullptr;
        }
    }
    link->accepted();
    return link;
}

std::unique_ptr<TlsLink> TlsLink::accept(int socket, SSL_CTX* context, int timeoutMillis,
                                         std::string& error) {
    if (!makeNonBlocking(socket)) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1) {
        SSL_free(ssl);
        error = openSslError("cannot start TLS");
        return nullptr;
    }
    std::unique_ptr<TlsLink> link(new TlsLink(ssl));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_accept(ssl);
        if (result == 1) {
            return link;
        }
        const int failure = SSL_get_error(ssl, result);
        const int systemError = errno;
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(socket, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                error = "TLS handshake timed out";
                link->broken_ = true;
                return nullptr;
            }
            continue;
        }
        link->broken_ = true;
        if (failure == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            error = systemError != 0 ? std::string("TLS handshake: ") + std::strerror(systemError)
                                     : "TLS handshake: the client closed the connection";
        } else {
            error = "TLS handshake: " + openSslError("failed");
        }
        return nullptr;
    }
}

TlsIo TlsLink::outcome(int result) {
    const int systemError = errno;
    const int failure = SSL_get_error(ssl_, result);
    wantsWrite_ = failure == SSL_ERROR_WANT_WRITE;
    switch (failure) {
    case SSL_ERROR_WANT_READ:
        return TlsIo::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TlsIo::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return TlsIo::Closed;
    case SSL_ERROR_SYSCALL:
        broken_ = true;
        if (ERR_peek_error() == 0 && systemError == 0) {
            return TlsIo::Closed;
        }
        error_ = ERR_peek_error() != 0 ? openSslError("TLS failure") : std::strerror(systemError);
        return TlsIo::Failed;
    default:
        broken_ = true;
        error_ = openSslError("TLS failure");
        return TlsIo::Failed;
    }
}

TlsIo TlsLink::transfer(int (*call)(SSL*, void*, std::size_t, std::size_t*), void* bytes,
                        std::size_t length, std::size_t& done) {
    ERR_clear_error();
    errno = 0;
    done = 0;
    const int result = call(ssl_, bytes, length, &done);
    if (result == 1) {
        wantsWrite_ = false;
        return TlsIo::Done;
    }
    return outcome(result);
}

TlsIo TlsLink::read(char* into, std::size_t capacity, std::size_t& done) {
    return transfer(SSL_read_ex, into, capacity, done);
}

TlsIo TlsLink::peek(char* into, std::size_t capacity, std::size_t& done) {
    return transfer(SSL_peek_ex, into, capacity, done);
}

TlsIo TlsLink::write(const char* bytes, std::size_t length, std::size_t& done) {
    // SSL_write_ex takes its bytes as const; the shared signature only passes them through.
    const auto writeCall = [](SSL* ssl, void* data, std::size_t count, std::size_t* written) {
        return SSL_write_ex(ssl, data, count, written);
    };
    return transfer(writeCall, const_cast<char*>(bytes), length, done);
}

bool TlsLink::hasBuffered() const {
    return SSL_has_pending(ssl_) == 1;
}

void TlsLink::shutdown() {
    if (shutDown_ || broken_) {
        return;
    }
    shutDown_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

std::string TlsLink::description() const {
    return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_) +
           (SSL_session_reused(ssl_) == 1 ? " (resumed)" : "");
}

std::string openSslError(const char* fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
