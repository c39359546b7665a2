// Upstreams over TLS: a large mail relayed past an upstream that stops reading for a while, and
// two sessions of one XOAUTH2 account (over STARTTLS) that need a token at the same moment.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "EngineSetup.h"
#include "FaultUpstream.h"
#include "LoopbackSocket.h"
#include "TestTls.h"
#include "config/Proxydata.h"
#include "server/Server.h"

using namespace std::chrono_literals;

namespace {

using namespace testsupport;

constexpr const char* kUser = "tls.user@secure.test";
constexpr const char* kSecret = "Secure-Pw/Token-9";
constexpr auto kSlow = 30s; // a reply that waits for megabytes to cross TLS twice

ProxyData SecureEntry(int port, std::int32_t method, std::int32_t security) {
    ProxyData entry = entryFor("secure.test", port, method, kUser, kSecret);
    entry.Security = security;
    entry.Fingerprint = testCertificateFingerprint();
    return entry;
}

// Greets, says HELO and MAIL FROM (where the proxy logs in upstream); gives the client's socket
// once the upstream accepted the sender, or -1.
int ClientPastLogin(int enginePort) {
    const int client = connectLoopback(enginePort);
    std::string line;
    if (client < 0 || !readLine(client, &line) || !sendText(client, "HELO me\r\n") ||
        !readLine(client, &line) || !sendText(client, "MAIL FROM:<a@secure.test>\r\n") ||
        !readLine(client, &line, kSlow) || line != "250 2.1.0 sender ok\r\n") {
        closeSocketQuietly(client);
        return -1;
    }
    return client;
}

// The relay's TLS writes that would block are retried with the same bytes: nothing is lost,
// doubled or reordered while the upstream's reading stops, and the session then completes.
TEST(SecureUpstream, TlsRelayCarriesALargeMailPastAnUpstreamThatStopsReading) {
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    FaultUpstream upstream(kUser, kSecret);
    setEntries({SecureEntry(upstream.port(), MethodPlain, SecurityTls)});
    UpstreamPlan plan;
    plan.tls = UpstreamTls::Implicit;
    plan.step = UpStep::DataReply;
    plan.fault = Fault::StopReading;
    plan.keepReceived = false;
    upstream.setPlan(plan);

    std::string body;
    for (int n = 0; body.size() < 8 * 1024 * 1024; ++n) {
        body += "line " + std::to_string(n) + " " + std::string(90, 'a' + n % 26) + "\r\n";
    }
    const int client = ClientPastLogin(port);
    ASSERT_GE(client, 0);
    std::string line;
    ASSERT_TRUE(sendText(client, "RCPT TO:<b@c.test>\r\nDATA\r\n"));
    ASSERT_TRUE(readLine(client, &line));
    ASSERT_TRUE(readLine(client, &line));
    ASSERT_EQ(line.substr(0, 4), "354 ");
    ASSERT_TRUE(sendText(client, body + ".\r\nQUIT\r\n"));
    EXPECT_EQ(readLine(client, kSlow), "250 2.0.0 queued\r\n");
    EXPECT_EQ(readLine(client), "221 2.0.0 bye\r\n");
    EXPECT_TRUE(peerClosed(client));
    closeSocketQuietly(client);
    const auto messages = upstream.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0] == body)
        << "the upstream got " << messages[0].size() << " bytes of " << body.size();
    EXPECT_TRUE(waitForSessionsToEnd());
}

// Two sessions that need a token while none is held make one request at the token endpoint;
// the second waits for its answer and logs in with the same token.
TEST(SecureUpstream, TwoSessionsOfOneAccountShareOneTokenRequest) {
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    FaultUpstream upstream(kUser, kSecret);
    ProxyData entry = SecureEntry(upstream.port(), MethodXoauth2, SecurityStartTls);
    entry.OAuthTokenUrl = "https://token.secure.test/token";
    entry.OAuthClientId = "client";
    entry.OAuthRefresh = "refresh";
    setEntries({entry});
    UpstreamPlan plan;
    plan.tls = UpstreamTls::StartTls;
    plan.ehloLines = {"250-upstream.test", "250-AUTH XOAUTH2", "250 8BITMIME"};
    upstream.setPlan(plan);

    std::atomic<int> requests{0};
    OAuthTokens& tokens = engineServices().tokens;
    tokens.drop(entry);
    tokens.setEndpoint([&](const ProxyData&, const std::string&, int, std::string& access,
                           long& expiresIn, std::string&) {
        ++requests;
        std::this_thread::sleep_for(500ms); // long enough for the other session to ask too
        access = kSecret;
        expiresIn = 3600;
        TokenOutcome outcome;
        outcome.ok = true;
        return outcome;
    });
    int clients[2] = {-1, -1};
    std::thread second([&] { clients[1] = ClientPastLogin(port); });
    clients[0] = ClientPastLogin(port);
    second.join();
    tokens.setEndpoint(requestAccessToken);

    EXPECT_EQ(requests.load(), 1);
    for (int client : clients) {
        EXPECT_GE(client, 0);
        closeSocketQuietly(client);
    }
    for (int n = 0; n < 2; ++n) {
        const auto connection = upstream.nextConnection(kIoTimeout);
        ASSERT_NE(connection, nullptr);
        std::lock_guard lock(connection->mutex);
        EXPECT_EQ(connection->loggedInAs, kUser);
    }
    EXPECT_TRUE(waitForSessionsToEnd());
}

} // namespace
