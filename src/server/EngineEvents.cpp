/*
 * Carries events from session threads to one reader and sorts failure texts into hints the user
 * can act on. push appends under the mutex, dropping the oldest event at the kQueuedEvents cap,
 * then adds one to the eventfd counter so a reader polling wakeFd wakes up; take resets the
 * counter and then moves out every queued event. failureHintFor matches certificate and OAuth
 * words anywhere in the text, but reply codes only in the reply part that replyIn finds.
 */
#include "server/EngineEvents.h"

#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Limits.h"
#include "common/Wipe.h"
#include "server/Server.h"

namespace {

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Three digits at `at`, then the end, a space or a hyphen: "535 5.7.8" and "250-x" qualify, "5350"
// does not.
bool startsWithReplyCode(const std::string& text, std::size_t at) {
    if (text.size() < at + 3) {
        return false;
    }
    for (std::size_t k = at; k < at + 3; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return false;
        }
    }
    return text.size() == at + 3 || text[at + 3] == ' ' || text[at + 3] == '-';
}

// The server reply within a failure text: the text itself when it is one, or what follows the
// "what: " that a failed step puts before the reply; "" for connect and TLS errors.
std::string replyIn(const std::string& failure) {
    if (startsWithReplyCode(failure, 0)) {
        return failure;
    }
    // Only the first ": " is tried: "AUTH: 535 5.7.8" gives "535 5.7.8", while a reply standing
    // after a second colon gives "".
    const std::size_t colon = failure.find(": ");
    if (colon != std::string::npos && startsWithReplyCode(failure, colon + 2)) {
        return failure.substr(colon + 2);
    }
    return {};
}

} // namespace

EngineEvent::EngineEvent(Kind what, const ProxyData& entry)
    : kind(what), when(std::time(nullptr)), entryIndex(entry.Index), domain(entry.Domain),
      server(entry.SMTP), user(entry.User) {}

// Both token buffers are overwritten in place before the strings release their memory.
EngineEvent::~EngineEvent() {
    Wipe(oldRefreshToken.data(), oldRefreshToken.size());
    Wipe(newRefreshToken.data(), newRefreshToken.size());
}

// Non-blocking, so take's read returns at once when the counter is already zero; when eventfd
// fails, the queue still works without wakeups.
EngineEvents::EngineEvents() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EngineEvents::~EngineEvents() {
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void EngineEvents::push(EngineEvent event) {
    {
        std::lock_guard lock(mutex_);
        // At the cap the oldest event gives way before the new one goes in, so the queue never
        // grows past kQueuedEvents.
        if (events_.size() >= limits::kQueuedEvents) {
            events_.pop_front();
        }
        events_.push_back(std::move(event));
    }
    // The write happens outside the lock; a failed write only loses a wakeup, never the event.
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }
}

std::vector<EngineEvent> EngineEvents::take() {
    // The counter is reset before the lock is taken, so an event pushed after the queue is emptied
    // leaves the descriptor readable; a wake may then find the queue empty.
    if (wakeFd_ >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
    }
    std::lock_guard lock(mutex_);
    std::vector<EngineEvent> taken(std::make_move_iterator(events_.begin()),
                                   std::make_move_iterator(events_.end()));
    events_.clear();
    return taken;
}

std::string describeFailure(const EngineEvent& event) {
    // A None hint adds nothing, so the text ends with the failure itself.
    std::string text = event.domain + " (" + event.server + "): " + event.failure;
    const std::string hint = hintText(event.hintKind);
    if (!hint.empty()) {
        text += " - " + hint;
    }
    return text;
}

FailureHint failureHintFor(const std::string& failure) {
    // Certificate and token words are checked first; the reply-code checks below look only at the
    // reply part.
    if (contains(failure, "invalid_grant")) {
        return FailureHint::SignInAgain;
    }
    if (contains(failure, "hostname mismatch") || contains(failure, "IP address mismatch")) {
        return FailureHint::CertName;
    }
    if (contains(failure, "local issuer") || contains(failure, "self-signed") ||
        contains(failure, "self signed")) {
        return FailureHint::CertUnknownCa;
    }
    if (contains(failure, "certificate has expired")) {
        return FailureHint::CertExpired;
    }
    const std::string reply = replyIn(failure);
    const int code = reply.empty() ? 0 : replyCode(reply.c_str()); // its digits are checked
    // Code 534 alone is enough, as is any 5xx carrying 5.7.9: "AUTH: 534 5.7.9 ..." gives
    // AppPassword.
    if (code == 534 || (code / 100 == 5 && contains(reply, " 5.7.9"))) {
        return FailureHint::AppPassword;
    }
    if (contains(reply, " 5.7.139")) {
        return FailureHint::AuthDisabled;
    }
    // Reached only without 5.7.139, so a 535 5.7.139 reply counts as AuthDisabled, not as bad
    // credentials.
    if (code == 535 || contains(reply, " 5.7.8") || contains(reply, " 5.7.3")) {
        return FailureHint::BadCredentials;
    }
    if (code == 530 && contains(reply, " 5.7.0")) {
        return FailureHint::TlsFirst;
    }
    return FailureHint::None;
}

std::string hintText(FailureHint hint) {
    switch (hint) {
    case FailureHint::AppPassword:
        return "The provider requires an application password for this account.";
    case FailureHint::AuthDisabled:
        return "The provider has SMTP AUTH turned off for this account.";
    case FailureHint::BadCredentials:
        return "The user name or password was not accepted.";
    case FailureHint::TlsFirst:
        return "The server wants TLS first: choose STARTTLS.";
    case FailureHint::SignInAgain:
        return "The sign-in has expired or was revoked: sign in again.";
    case FailureHint::CertName:
        return "The certificate does not name this server: check the server name, or set "
               "Fingerprint for this certificate.";
    case FailureHint::CertUnknownCa:
        return "The certificate is not from a known CA: set CAFile or Fingerprint.";
    case FailureHint::CertExpired:
        return "The server's certificate has expired.";
    case FailureHint::None:
        break;
    }
    return {};
}
