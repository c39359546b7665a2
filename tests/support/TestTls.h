// TLS for the test upstream servers: a self-signed certificate made once per process (the proxy
// accepts it by its fingerprint), and a pump that carries one TLS connection's bytes to and from
// a plain socket pair, so a server's dialogue code reads and writes plain sockets with or
// without TLS.
#pragma once

#include <string>
#include <thread>

namespace testsupport {

// SHA-256 of the test certificate, as the proxy's Fingerprint setting takes it.
std::string testCertificateFingerprint();

class TlsPump {
  public:
    TlsPump() = default;
    // Joins the pump; it ends once the plain side is closed or the TLS peer closes.
    ~TlsPump();
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // Runs the server's side of the handshake on `socket` (then owned by the pump) and gives the
    // plain socket that stands for the connection from now on, or -1 (socket closed).
    int start(int socket);

  private:
    std::thread thread_;
};

} // namespace testsupport
