// The proxy's own part of the dialogue with a mail client from another device: STARTTLS and TLS
// from the first byte, AUTH PLAIN and LOGIN with a client account, and the rule that a client
// that must log in sends no mail before it has. The session (Session.cpp) asks it at a few
// marked points; with the gateway settings at their defaults it changes nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "server/Gateway.h"

struct SocketTask;
struct ProxyData;

class ClientGate {
  public:
    explicit ClientGate(SocketTask& task);

    // At the session's start, before the greeting: the TLS handshake of a client on the TLS
    // port. False when it failed; the session then ends without a word.
    bool start();

    // True when the proxy answers EHLO itself with its own capabilities (login or STARTTLS to
    // offer), so the EHLO line never hands over; the sender's address then chooses the entry.
    bool holdsEhlo() const;
    // The EHLO reply then: "250-SMTP Proxy", AUTH PLAIN LOGIN, STARTTLS while offered; each
    // line LF-ended, for sendClientReply.
    std::string ehloReply() const;

    // True while the client has to log in before MAIL FROM.
    bool mustLogIn() const;

    enum class Step {
        NotMine,   // neither AUTH nor STARTTLS for the gateway: the session goes on as before
        Handled,   // answered; the session reads the next line (unless the task stopped)
        TlsStarted // TLS is up: the session forgets the greeting, as after a new connection
    };
    // AUTH and STARTTLS. `greeted`: a HELO or EHLO was answered. `line` is the session's line
    // buffer (`size` bytes), reused for the continuation lines of a login.
    Step handle(char* line, std::size_t size, bool greeted);

    enum class AccountEntry {
        BySender, // no login, or an account without Domain: the sender chooses as before
        Found,    // `entry` is the account's entry
        Missing   // the account's Domain names no entry
    };
    AccountEntry accountEntry(ProxyData& entry) const;

  private:
    Step startTls(const char* line);
    Step authenticate(char* line, std::size_t size, bool greeted);
    // Reads a login's continuation line after `prompt`; false when the client cancelled ("*")
    // or is gone.
    bool readResponse(const char* prompt, char* line, std::size_t size);
    void reply(const char* text);
    bool loginAllowedHere() const;
    bool onLoopback() const;

    SocketTask& task_;
    std::shared_ptr<const GatewayConfig> config_;
    std::string address_;    // the client's address, for traces
    std::string lockoutKey_; // its entry in the lock-out table
    const ClientAccount* account_ = nullptr;
    int failures_ = 0;
};
