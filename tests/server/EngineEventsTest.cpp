// What the engine tells the desktop program: the event queue and the hints for failures.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <utility>

#include "Limits.h"
#include "server/EngineEvents.h"

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Nobody reading must not grow the queue without end: the oldest go, the newest stay in order,
// and the wake-up clears with the take.
TEST(EngineEvents, AtItsCapTheQueueDropsTheOldestEvents) {
    EngineEvents events;
    constexpr int kOver = 5;
    for (int n = 0; n < static_cast<int>(limits::kQueuedEvents) + kOver; ++n) {
        EngineEvent event;
        event.entryIndex = n;
        events.push(std::move(event));
    }
    EXPECT_TRUE(readable(events.wakeFd()));
    const auto taken = events.take();
    ASSERT_EQ(taken.size(), limits::kQueuedEvents);
    EXPECT_EQ(taken.front().entryIndex, kOver);
    EXPECT_EQ(taken.back().entryIndex, static_cast<int>(limits::kQueuedEvents) + kOver - 1);
    EXPECT_FALSE(readable(events.wakeFd()));
    EXPECT_TRUE(events.take().empty());
}

// Hints follow the reply where one stands, never digits of an address, port or other text.
TEST(EngineEvents, FailureHintsFollowReplyCodesOnly) {
    const std::pair<const char*, FailureHint> rows[] = {
        {"534-5.7.9 Application-specific password required", FailureHint::AppPassword},
        {"535 5.7.139 Authentication unsuccessful, SmtpClientAuthentication is disabled",
         FailureHint::AuthDisabled},
        {"535 5.7.8 Username and Password not accepted", FailureHint::BadCredentials},
        {"AUTH refused: 554 5.7.3 Authentication unsuccessful", FailureHint::BadCredentials},
        {"EHLO refused: 530 5.7.0 Must issue a STARTTLS command first", FailureHint::TlsFirst},
        {"token endpoint: HTTP 400 invalid_grant (Token has been expired or revoked.)",
         FailureHint::SignInAgain},
        {"certificate not accepted: hostname mismatch (depth 0)", FailureHint::CertName},
        {"certificate not accepted: unable to get local issuer certificate (depth 0)",
         FailureHint::CertUnknownCa},
        {"certificate not accepted: certificate has expired (depth 0); subject=/CN=mx.test",
         FailureHint::CertExpired},
        {"cannot connect to 10.5.7.8 port 5345: Connection refused", FailureHint::None},
        {"cannot connect to 10.5.7.3 port 5535: Connection refused", FailureHint::None},
        {"451 4.3.0 upstream busy", FailureHint::None},
    };
    for (const auto& [failure, hint] : rows) {
        EXPECT_EQ(failureHintFor(failure), hint) << failure;
    }
}

} // namespace
