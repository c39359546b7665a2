#include "TestTls.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "LoopbackSocket.h"
#include "server/Tls.h"

namespace testsupport {

namespace {

// No test connection lasts this long; a pump that waits this long ends.
constexpr int kQuietLimitMillis = 300'000;

struct Certificate {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x509 = X509_new();

    Certificate() {
        X509_set_version(x509, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
        X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x509), 24 * 3600);
        X509_NAME* name = X509_get_subject_name(x509);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("upstream.test"), -1, -1,
                                   0);
        X509_set_issuer_name(x509, name);
        X509_set_pubkey(x509, key);
        X509_sign(x509, key, EVP_sha256());
    }
};

const Certificate& certificate() {
    static const Certificate made; // for the life of the process
    return made;
}

SSL_CTX* serverContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(made, certificate().x509);
        SSL_CTX_use_PrivateKey(made, certificate().key);
        return made;
    }();
    return context;
}

void pump(SSL* ssl, int secured, int plain) {
    char buffer[16384];
    for (;;) {
        if (SSL_pending(ssl) == 0) {
            pollfd sides[2] = {{secured, POLLIN, 0}, {plain, POLLIN, 0}};
            if (::poll(sides, 2, kQuietLimitMillis) <= 0) {
                break;
            }
            if (sides[1].revents != 0) {
                const ssize_t got = ::recv(plain, buffer, sizeof buffer, 0);
                if (got <= 0 || SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) {
                    SSL_shutdown(ssl);
                    break;
                }
                continue;
            }
        }
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0 || !sendText(plain, std::string_view(buffer, static_cast<std::size_t>(got)))) {
            break;
        }
    }
    ::close(plain); // the dialogue side reads the end
    SSL_free(ssl);
    ::close(secured);
}

} // namespace

std::string testCertificateFingerprint() {
    return fingerprintOf(certificate().x509);
}

TlsPump::~TlsPump() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

int TlsPump::start(int socket) {
    SSL* ssl = SSL_new(serverContext());
    int pair[2] = {-1, -1};
    // A proxy that never completes the handshake must not hold the server's thread.
    const timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A small fixed window: a server that stops reading stops the proxy's writes soon, as a
    // remote one would, instead of the loopback's megabytes of buffer taking them in.
    const int window = 64 * 1024;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    if (ssl == nullptr || SSL_set_fd(ssl, socket) != 1 || SSL_accept(ssl) != 1 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        SSL_free(ssl);
        ::close(socket);
        return -1;
    }
    const timeval none{0, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    thread_ = std::thread(pump, ssl, socket, pair[1]);
    return pair[0];
}

} // namespace testsupport
