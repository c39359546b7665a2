// TLS towards mail clients, server side: the context with the proxy's certificate and key, and
// the self-signed pair made at first use when the user names none.
//
// Failure is reported by results and an error text for the trace; no text holds a secret.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

// Makes a self-signed certificate for `hostName` and `address` (an IP literal, or empty) with
// an RSA key, written to `certPath` and `keyPath` (the key readable by the user only), unless
// both files are already there. Gives false with `error` set.
bool ensureSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                                 const std::string& hostName, const std::string& address,
                                 std::string& error);

// The SHA-256 fingerprint of the PEM certificate at `certPath` as "AB:CD:...", or empty.
std::string certificateFingerprint(const std::string& certPath);

// The server context for sessions with mail clients. `legacy` also accepts TLS 1.0 and 1.1
// (OpenSSL's security level lowered for this context only); otherwise TLS 1.2 at the least.
// nullptr with `error` set when the certificate or key cannot be used.
std::shared_ptr<ssl_ctx_st> makeClientTlsContext(const std::string& certPath,
                                                 const std::string& keyPath, bool legacy,
                                                 std::string& error);
