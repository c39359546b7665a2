/*
 * Sets up TLS towards mail clients on the server side. ensureSelfSignedCertificate makes an RSA
 * key and a self-signed certificate only when the pair is incomplete on disk, and
 * certificateFingerprint reads a PEM certificate back and formats its fingerprint for display.
 * makeClientTlsContext loads a certificate chain and key from the same kind of paths into a fresh
 * server context. The usual order is to ensure the pair, then build the context; failures go into
 * the caller's `error` text, and no state is kept between calls.
 */
#include "server/ClientTlsContext.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Limits.h"
#include "common/Wipe.h"
#include "config/PrivateFile.h"
#include "server/Tls.h"

namespace {

// Any successful stat counts, a directory or an unreadable file included; a stat failure for any
// reason reads as absent.
bool exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// An empty or failed memory BIO gives an empty string instead of a string built from a null
// pointer.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return data != nullptr && length > 0 ? std::string(data, static_cast<std::size_t>(length))
                                         : std::string();
}

// The certificate is both issuer and subject in the context, as a self-signed certificate needs;
// the built extension is freed whether or not adding it succeeded.
bool addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        return false;
    }
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Sixteen bytes hold the binary form of either family; a host name fails both parses and gives
// false.
bool isIpLiteral(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

} // namespace

bool ensureSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                                 const std::string& hostName, const std::string& address,
                                 std::string& error) {
    // Both files must be there; with only one present, a new pair is made and both files are
    // replaced.
    if (exists(certPath) && exists(keyPath)) {
        return true;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_RSA_gen(static_cast<unsigned int>(limits::kClientCertRsaBits)), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) {
        error = openSslError("cannot make a key");
        return false;
    }
    X509* cert = certificate.get();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit random serial positive when read as a signed ASN.1
    // INTEGER.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
    BN_free(number);
    // notBefore is set one hour back so a client whose clock runs a little behind still accepts
    // the certificate; notAfter lies kClientCertDays days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * limits::kClientCertDays);
    X509_set_pubkey(cert, key.get());
    const std::string commonName = hostName.empty() ? "localhost" : hostName;
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    std::string altNames = "DNS:" + commonName + ",DNS:localhost,IP:127.0.0.1,IP:::1";
    if (!address.empty() && isIpLiteral(address) && address != "127.0.0.1" && address != "::1") {
        altNames += ",IP:" + address;
    }
    // CA:FALSE, marked critical, keeps the certificate from acting as an issuer; signing comes
    // after the extensions so the signature covers them.
    if (!addExtension(cert, NID_subject_alt_name, altNames) ||
        !addExtension(cert, NID_basic_constraints, "critical,CA:FALSE") ||
        X509_sign(cert, key.get(), EVP_sha256()) == 0) {
        error = openSslError("cannot make the certificate");
        return false;
    }
    // Both PEM texts are built in memory first, so nothing reaches disk unless both encodings
    // succeed.
    std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> certText(BIO_new(BIO_s_mem()), BIO_free);
    if (!keyText || !certText ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1 ||
        PEM_write_bio_X509(certText.get(), cert) != 1) {
        error = openSslError("cannot write the certificate");
        return false;
    }
    // The key first: a certificate without its key would be taken as a pair next time. Both
    // are written readable by the user only, the key through the same atomic replacement as
    // the settings file.
    std::string pem = bioText(keyText.get());
    const bool keyWritten = privatefile::Replace(keyPath, pem, nullptr, error);
    // The private key's PEM copy is wiped whether or not the write succeeded.
    Wipe(pem);
    if (!keyWritten) {
        return false;
    }
    // Reached only after the key was written; if this write fails, the key stands alone and the
    // next call makes a new pair.
    return privatefile::Replace(certPath, bioText(certText.get()), nullptr, error);
}

std::string certificateFingerprint(const std::string& certPath) {
    std::FILE* file = std::fopen(certPath.c_str(), "r");
    if (file == nullptr) {
        return {};
    }
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert == nullptr) {
        // The parse error is dropped from OpenSSL's error queue so it cannot surface in a later,
        // unrelated error text.
        ERR_clear_error();
        return {};
    }
    // As `openssl x509 -fingerprint -sha256` shows it, so a user can compare the two.
    const std::string hex = fingerprintOf(cert);
    std::string text;
    // Pairs of hex digits are joined by colons and then upper-cased: "ab12cd" becomes "AB:12:CD";
    // the i + 1 bound drops an odd trailing digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        text += (text.empty() ? "" : ":") + hex.substr(i, 2);
    }
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    X509_free(cert);
    return text;
}

std::shared_ptr<SSL_CTX> makeClientTlsContext(const std::string& certPath,
                                              const std::string& keyPath, bool legacy,
                                              std::string& error) {
    // A shared_ptr with SSL_CTX_free as deleter, so each failure path below frees the partly set
    // up context on return.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context) {
        error = openSslError("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX* raw = context.get();
    if (legacy) {
        // Old scanners and printers speak TLS 1.0 with SHA-1 cipher suites, which OpenSSL's
        // default security level refuses. This context serves clients only; the upstream side
        // keeps its own defaults.
        SSL_CTX_set_security_level(raw, 0);
        SSL_CTX_set_min_proto_version(raw, TLS1_VERSION);
        SSL_CTX_set_cipher_list(raw, "DEFAULT:@SECLEVEL=0");
    } else {
        SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    }
    // Tolerates a client that closes without close_notify, refuses renegotiation, and picks the
    // cipher suite by the server's order.
    SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Earlier queued errors are cleared so the queue holds only what the loads below leave.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(raw, certPath.c_str()) != 1) {
        error = "certificate " + certPath + ": " + openSslError("cannot be read");
        return nullptr;
    }
    // The key-match check makes a mismatched pair fail here instead of at a client's first
    // handshake.
    if (SSL_CTX_use_PrivateKey_file(raw, keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(raw) != 1) {
        error = "key " + keyPath + ": " + openSslError("cannot be used");
        return nullptr;
    }
    return context;
}
