/*
 * Handles the proxy's own side of a client's SMTP dialogue: the TLS handshake at start or after
 * STARTTLS, the EHLO capabilities it then advertises, and AUTH PLAIN or LOGIN checked against the
 * configured client accounts. A ClientGate lives for one session and holds the gateway settings
 * fetched at construction, so one session sees one configuration throughout. The session calls
 * start first, then passes each command line through handle. A successful login sets account_,
 * which mustLogIn and accountEntry read and which a successful STARTTLS clears again. Wrong logins
 * are counted per session in failures_ and in the process-wide lock-out table, under a key made
 * from the client's address.
 */
#include "server/ClientGate.h"

#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <thread>
#include <vector>

#include "Limits.h"
#include "codec/Base64.h"
#include "common/Wipe.h"
#include "config/Proxydata.h"
#include "diag/Proginit.h"
#include "server/ClientLogin.h"
#include "server/ClientStream.h"
#include "server/Engine.h"
#include "server/LineIo.h"
#include "server/SocketTask.h"
#include "server/TextMatch.h"

namespace {

// Skips spaces and tabs only; the text must be NUL-terminated, and the result points at its NUL
// when nothing but blanks remains.
const char* skipBlanks(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    return text;
}

// The decoded bytes of a Base64 response, or false when it is not Base64.
bool decodeResponse(const char* text, std::string& decoded) {
    // One byte more than the decoded size is allocated, so the decoder is never given a buffer
    // that is exactly full.
    decoded.assign(Base64DecodedSize(std::strlen(text)) + 1, '\0');
    std::size_t length = 0;
    if (Base64Decode(text, reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                     &length) != 0) {
        Wipe(decoded);
        return false;
    }
    // On success the bytes past `length` are wiped before the resize drops them; on failure the
    // whole buffer was wiped, so decoded credentials are cleared either way.
    Wipe(decoded.data() + length, decoded.size() - length);
    decoded.resize(length);
    return true;
}

// Wrong logins are counted per IPv4 address, but per /64 for IPv6: one machine may take any
// address of its /64 and must not get a new count with each.
std::string lockoutKeyOf(const sockaddr* address) {
    // IPv4 and IPv4-mapped clients keep their full address as the key.
    if (address->sa_family != AF_INET6) {
        return addressText(address);
    }
    sockaddr_in6 network = *reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&network.sin6_addr)) {
        return addressText(address);
    }
    // Zeroes the low 64 bits of a copy, leaving the task's address untouched: 2001:db8:1:2:aaaa::5
    // becomes "2001:db8:1:2::/64", so every address that host picks in its /64 shares one count.
    std::memset(network.sin6_addr.s6_addr + 8, 0, 8);
    return addressText(reinterpret_cast<const sockaddr*>(&network)) + "/64";
}

} // namespace

// Both texts are made once here from the accepted address and reused by every trace and lock-out
// call of the session.
ClientGate::ClientGate(SocketTask& task)
    : task_(task), config_(currentGateway()),
      address_(addressText(reinterpret_cast<const sockaddr*>(&task.ClientAddress))),
      lockoutKey_(lockoutKeyOf(reinterpret_cast<const sockaddr*>(&task.ClientAddress))) {}

// Only a connection on the implicit-TLS port handshakes here; a plain connection passes and may
// still upgrade with STARTTLS later.
bool ClientGate::start() {
    if (!task_.ImplicitTls) {
        return true;
    }
    // Without a TLS context this port cannot be served at all, so false ends the session before
    // any greeting.
    if (!config_->tlsContext) {
        DebugLog("Client TLS not available");
        return false;
    }
    std::string error;
    task_.ClientTls = TlsLink::accept(task_.Socket, config_->tlsContext.get(),
                                      engineDeadlines().handshakeMillis, error);
    if (!task_.ClientTls) {
        DebugLog("Client TLS failed(%s): %s", address_.c_str(), error.c_str());
        return false;
    }
    DebugLog("Client TLS(%s): %s", address_.c_str(), task_.ClientTls->description().c_str());
    return true;
}

bool ClientGate::onLoopback() const {
    return isLoopbackAddress(reinterpret_cast<const sockaddr*>(&task_.ClientAddress));
}

// The STARTTLS condition here must match the one in ehloReply, which builds the reply this method
// commits the proxy to sending.
bool ClientGate::holdsEhlo() const {
    const bool tlsOffered =
        config_->clientTls != ClientTlsOff && config_->tlsContext && !task_.ClientTls;
    return config_->clientAuth != ClientAuthOff || tlsOffered;
}

std::string ClientGate::ehloReply() const {
    // No extension the upstream might lack (8BITMIME, SIZE): the client's MAIL FROM goes there
    // unchanged.
    std::vector<const char*> lines = {"SMTP Proxy"};
    if (config_->clientAuth != ClientAuthOff) {
        lines.push_back("AUTH PLAIN LOGIN");
    }
    if (config_->clientTls != ClientTlsOff && config_->tlsContext && !task_.ClientTls) {
        lines.push_back("STARTTLS");
    }
    std::string reply;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The last line takes "250 " and all others "250-": with login and TLS both offered the
        // reply is "250-SMTP Proxy\n250-AUTH PLAIN LOGIN\n250 STARTTLS\n".
        reply += std::string(i + 1 == lines.size() ? "250 " : "250-") + lines[i] + "\n";
    }
    return reply;
}

bool ClientGate::mustLogIn() const {
    // A logged-in account lifts the requirement until a successful STARTTLS clears account_ again.
    if (account_ != nullptr) {
        return false;
    }
    // ClientAuthOthers exempts loopback clients; ClientAuthEveryone does not.
    return config_->clientAuth == ClientAuthEveryone ||
           (config_->clientAuth == ClientAuthOthers && !onLoopback());
}

bool ClientGate::loginAllowedHere() const {
    // A password in clear text crosses the network only when the user allowed it for old
    // devices; on loopback it never leaves the machine.
    return task_.ClientTls != nullptr || onLoopback() || config_->authPlain;
}

void ClientGate::reply(const char* text) {
    sendClientLine(task_, text, true);
}

ClientGate::Step ClientGate::handle(char* line, std::size_t size, bool greeted) {
    // Each keyword is checked only while its feature is on, so with the gateway settings off both
    // commands fall through as NotMine to the session's normal handling.
    if (isCommand(line, "starttls") && config_->clientTls != ClientTlsOff) {
        return startTls(line);
    }
    if (isCommand(line, "auth ") && config_->clientAuth != ClientAuthOff) {
        return authenticate(line, size, greeted);
    }
    return Step::NotMine;
}

ClientGate::Step ClientGate::startTls(const char* line) {
    // Eight characters past the start is just after "starttls"; anything but blanks after it is an
    // argument, and STARTTLS takes none.
    if (*skipBlanks(line + 8) != '\0') {
        reply("501 5.5.4 Syntax error\n");
        return Step::Handled;
    }
    if (task_.ClientTls) {
        reply("503 5.5.1 TLS already active\n");
        return Step::Handled;
    }
    if (!config_->tlsContext) {
        reply("454 4.7.0 TLS not available\n");
        return Step::Handled;
    }
    reply("220 2.0.0 Ready to start TLS\n");
    // Bytes the client sent after STARTTLS in clear text stay in the socket and make the
    // handshake fail: nothing injected before TLS is ever taken as a command after it.
    std::string error;
    task_.ClientTls = TlsLink::accept(task_.Socket, config_->tlsContext.get(),
                                      engineDeadlines().handshakeMillis, error);
    if (!task_.ClientTls) {
        DebugLog("Client TLS failed(%s): %s", address_.c_str(), error.c_str());
        // After a failed handshake the connection's state is unknown, so the task stops instead of
        // answering in clear text.
        task_.stop();
        return Step::Handled;
    }
    DebugLog("Client TLS(%s): %s", address_.c_str(), task_.ClientTls->description().c_str());
    account_ = nullptr; // whatever was said in clear text counts no more
    return Step::TlsStarted;
}

bool ClientGate::readResponse(const char* prompt, char* line, std::size_t size) {
    reply(prompt);
    // The flag is set before the read, so the continuation line, which carries credentials, is
    // already marked secret while it is read.
    task_.SecretClientLine = true;
    // A non-zero result means no line was read, for instance because the client left; the caller
    // then drops the login without a reply.
    if (getLine(task_, task_.Socket, line, size) != 0) {
        return false;
    }
    // A line that is "*" alone is the client cancelling the exchange (RFC 4954).
    if (std::strcmp(line, "*") == 0) {
        reply("501 5.7.0 Authentication cancelled\n");
        return false;
    }
    return true;
}

ClientGate::Step ClientGate::authenticate(char* line, std::size_t size, bool greeted) {
    // The checks run in order: greeting, existing login, whether clear text is acceptable here,
    // lock-out. The mechanism is parsed only after all of them, so a locked-out key never has a
    // response decoded or checked.
    if (!greeted) {
        reply("503 5.5.1 Send HELO or EHLO first\n");
        return Step::Handled;
    }
    if (account_ != nullptr) {
        reply("503 5.5.1 Already authenticated\n");
        return Step::Handled;
    }
    if (!loginAllowedHere()) {
        reply("538 5.7.11 Encryption required for requested authentication mechanism\n");
        return Step::Handled;
    }
    if (loginLockout().locked(lockoutKey_)) {
        DebugLog("Client login locked out(%s)", address_.c_str());
        reply("454 4.7.0 Too many failed logins, try again later\n");
        // A locked-out key ends the session at once rather than being allowed to go on trying.
        task_.stop();
        return Step::Handled;
    }
    // Five characters skip "auth "; the mechanism name ends at the first blank, and the rest, if
    // any, is the initial response.
    const char* mechanism = skipBlanks(line + 5);
    const std::size_t nameLength = std::strcspn(mechanism, " \t");
    const std::string name(mechanism, nameLength);
    std::string initial = skipBlanks(mechanism + nameLength);
    // The AUTH line may carry credentials in its initial response; once they are copied into
    // `initial`, the session's buffer is wiped.
    Wipe(line, size);
    const bool plain = strcasecmp(name.c_str(), "PLAIN") == 0;
    // Mechanism names are compared without regard to case, so "plain" and "Login" are accepted.
    if (!plain && strcasecmp(name.c_str(), "LOGIN") != 0) {
        Wipe(initial);
        reply("504 5.5.4 Unrecognized authentication type\n");
        return Step::Handled;
    }
    std::string user;
    std::string password;
    bool wellFormed = true;
    if (plain) {
        // authorization identity NUL user NUL password
        if (initial.empty()) {
            // PLAIN without an initial response gets an empty 334 challenge, and the next line is
            // read as the response.
            if (!readResponse("334 \n", line, size)) {
                return Step::Handled;
            }
            initial = line;
            Wipe(line, size);
        }
        std::string decoded;
        wellFormed = decodeResponse(initial.c_str(), decoded);
        // Example: the decoded text "\0alice\0secret" has first 0 and second 6, giving user
        // "alice" and password "secret". The authorization identity before the first NUL is
        // ignored, and fewer than two NULs make the response malformed.
        const std::size_t first = decoded.find('\0');
        const std::size_t second =
            first == std::string::npos ? first : decoded.find('\0', first + 1);
        wellFormed = wellFormed && second != std::string::npos;
        if (wellFormed) {
            user = decoded.substr(first + 1, second - first - 1);
            password = decoded.substr(second + 1);
        }
        Wipe(decoded);
    } else {
        if (initial.empty()) {
            // LOGIN prompts for the user and then the password; an initial response on the AUTH
            // line stands for the user.
            if (!readResponse("334 VXNlcm5hbWU6\n", line, size)) {
                return Step::Handled;
            }
            initial = line;
        }
        wellFormed = decodeResponse(initial.c_str(), user);
        if (wellFormed) {
            if (!readResponse("334 UGFzc3dvcmQ6\n", line, size)) {
                return Step::Handled;
            }
            wellFormed = decodeResponse(line, password);
            Wipe(line, size);
        }
    }
    Wipe(initial);
    // A task stopped during the exchange gets no further reply; the password is wiped before
    // returning.
    if (!task_.running()) {
        Wipe(password);
        return Step::Handled;
    }
    if (!wellFormed) {
        reply("501 5.5.2 Cannot decode the response\n");
        return Step::Handled;
    }
    const ClientAccount* found = nullptr;
    // The first account with that user name wins; an account with an empty User is never chosen,
    // even for an empty user name.
    for (const ClientAccount& account : config_->accounts) {
        if (!account.User.empty() && account.User == user) {
            found = &account;
            break;
        }
    }
    // The password is checked only when the user exists, and it is wiped whatever the outcome
    // before that outcome is acted on.
    const bool accepted = found != nullptr && checkClientPassword(password, found->Secret);
    Wipe(password);
    if (accepted) {
        account_ = found;
        DebugLog("Client login(%s): %s", address_.c_str(), user.c_str());
        reply("235 2.7.0 Authentication successful\n");
        return Step::Handled;
    }
    // Two counts grow: failures_ for this session alone, and the lock-out table's count for the
    // key across sessions.
    ++failures_;
    const bool lockedNow = loginLockout().failed(lockoutKey_);
    DebugLog("Client login failed(%s): %s%s", address_.c_str(), user.c_str(),
             lockedNow ? " (address locked out)" : "");
    // Each wrong login costs a fixed delay before the 535 reply, which slows guessing within a
    // session.
    std::this_thread::sleep_for(std::chrono::milliseconds(limits::kLoginFailureDelayMillis));
    reply("535 5.7.8 Authentication credentials invalid\n");
    // The session ends at its own failure limit or when this failure locked its key; otherwise the
    // client may try again.
    if (failures_ >= limits::kLoginFailuresPerSession || lockedNow) {
        task_.stop();
    }
    return Step::Handled;
}

ClientGate::AccountEntry ClientGate::accountEntry(ProxyData& entry) const {
    // Without a login, or when the account names no Domain, the sender's address chooses the
    // entry.
    if (account_ == nullptr || account_->Domain.empty()) {
        return AccountEntry::BySender;
    }
    const std::string& domain = account_->Domain;
    // The account's Domain is compared with each entry's Domain without regard to case; Scan's
    // result alone decides between Found and Missing.
    const bool found = proxyList().Scan(
        [&](const ProxyData& candidate) {
            return strcasecmp(candidate.Domain.c_str(), domain.c_str()) == 0;
        },
        entry);
    return found ? AccountEntry::Found : AccountEntry::Missing;
}
