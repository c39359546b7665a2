// Fault injection: for every login method and both hand-overs, an upstream server that misbehaves
// at each of its replies, and a mail client that misbehaves at each of its lines. Every case must
// end only its own session, give the client the proxy's reply (or a closed connection), close
// both sockets and leave no descriptor or thread behind, while a second session keeps relaying
// mail all along.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineSetup.h"
#include "FaultUpstream.h"
#include "LoopbackSocket.h"
#include "ProcessState.h"
#include "config/Proxydata.h"
#include "server/Server.h"

using namespace std::chrono_literals;

namespace {

using namespace testsupport;

// Credentials of the upstream under test. The canary session uses its own pair, so a mix-up would
// show as a wrong loggedInAs.
constexpr const char* kUser = "alice@dom.test";
constexpr const char* kPassword = "Fault-Pw!23";
// How long a client listens to confirm that the proxy stays silent.
constexpr auto kStallWait = 150ms;

// Replies the proxy writes itself before it disconnects. With a login, 421 covers an upstream that
// closed or refused with 4xx, and 550 covers junk or 5xx. Without a login, the connect-failure
// text is used for a closed upstream or an over-long line.
const std::string kServiceNotAvailable = "550 Service not available\r\n";
const std::string kServiceTemporarily = "421 Service not available\r\n";
const std::string kCannotConnect = "421 Can not be connected to SMTP server\r\n";
// FinishNormally expects the upstream to record exactly these bytes, the doubled dot included.
const std::string kBody = "Subject: fault case\r\n\r\nfirst line\r\n..dot-stuffed\r\nlast\r\n";

// MailFrom: the proxy answers HELO itself and connects upstream on MAIL FROM. Ehlo: it connects on
// the client's EHLO.
enum class Handover { MailFrom, Ehlo };

struct Variant {
    const char* name;
    std::int32_t method;
    Handover handover;
    // Lines are given without CRLF. CorrectReply and ProxyEhloAnswer add it.
    std::vector<std::string> ehloLines; // how the upstream answers EHLO
    // RunUpstreamFault tells these steps apart from relayed ones, because a fault here gets the
    // proxy's own reply rather than the server's.
    std::vector<UpStep> loginSteps;     // the replies the proxy itself reads before relaying
};

// Test names and failure messages show the variant's name, not its bytes.
void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

// An EHLO reply that offers three methods. The auto variants below swap it for narrower lists.
const std::vector<std::string> kAllAuth = {"250-upstream.test", "250-AUTH LOGIN PLAIN CRAM-MD5",
                                           "250 8BITMIME"};

// One line of the client's dialogue: what it sends, who answers and the answer it expects.
struct Exchange {
    std::string send;
    UpStep answeredBy; // None: the proxy answers itself
    // Left empty for relayed exchanges until Dialogue fills it from CorrectReply.
    std::string reply;
};

// The bytes an unfaulted upstream sends at each step. The EHLO reply joins the variant's lines,
// each ending in CRLF.
std::string CorrectReply(UpStep step, const Variant& variant) {
    switch (step) {
    case UpStep::Greeting:
        return "220 upstream.test ESMTP\r\n";
    case UpStep::EhloReply: {
        std::string text;
        for (const auto& line : variant.ehloLines) {
            text += line + "\r\n";
        }
        return text;
    }
    case UpStep::HeloReply:
        return "250 upstream.test\r\n";
    case UpStep::AuthFirst:
        // LOGIN gets its own first prompt. The other methods' first 334 is a generic challenge.
        return variant.method == MethodLogin ? "334 VXNlcm5hbWU6\r\n" : "334 challenge\r\n";
    case UpStep::AuthSecond:
        return "334 UGFzc3dvcmQ6\r\n";
    case UpStep::AuthResult:
        return "235 2.7.0 accepted\r\n";
    case UpStep::MailReply:
        return "250 2.1.0 sender ok\r\n";
    case UpStep::RcptReply:
        return "250 2.1.5 recipient ok\r\n";
    case UpStep::DataReply:
        return "354 end with <CRLF>.<CRLF>\r\n";
    case UpStep::MessageReply:
        return "250 2.0.0 queued\r\n";
    case UpStep::QuitReply:
        return "221 2.0.0 bye\r\n";
    case UpStep::None:
        break;
    }
    return "";
}

// The proxy's answer to the client's EHLO after the login: the upstream's extensions but AUTH.
std::string ProxyEhloAnswer(const Variant& v) {
    // Starts at 1 to skip the upstream's first line (its host name). The AUTH test looks past the
    // four-character "250-" or "250 " prefix and ignores case.
    std::vector<std::string> kept;
    for (std::size_t i = 1; i < v.ehloLines.size(); ++i) {
        if (strncasecmp(v.ehloLines[i].c_str() + 4, "AUTH", 4) != 0) {
            kept.push_back(v.ehloLines[i].substr(4));
        }
    }
    std::string answer = std::string(kept.empty() ? "250 " : "250-") + "127.0.0.1\r\n";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        answer += (i + 1 == kept.size() ? "250 " : "250-") + kept[i] + "\r\n";
    }
    return answer;
}

// The client's whole session in order. Exchange 0 sends nothing and only reads the proxy's
// greeting. With the MailFrom hand-over the proxy answers HELO itself. With EHLO and no login the
// upstream's EHLO reply is relayed as is. With a login the proxy answers EHLO with the filtered
// list.
std::vector<Exchange> Dialogue(const Variant& v) {
    std::vector<Exchange> d;
    d.push_back({"", UpStep::None, "220 SMTP Proxy\r\n"});
    if (v.handover == Handover::MailFrom) {
        d.push_back({"HELO client.test\r\n", UpStep::None, "250 OK\r\n"});
        d.push_back({"MAIL FROM:<alice@dom.test>\r\n", UpStep::MailReply, ""});
    } else if (v.method == MethodNone) {
        d.push_back({"EHLO client.dom.test\r\n", UpStep::EhloReply, ""});
        d.push_back({"MAIL FROM:<alice@dom.test>\r\n", UpStep::MailReply, ""});
    } else {
        d.push_back({"EHLO client.dom.test\r\n", UpStep::None, ProxyEhloAnswer(v)});
        d.push_back({"MAIL FROM:<alice@dom.test>\r\n", UpStep::MailReply, ""});
    }
    d.push_back({"RCPT TO:<bob@far.test>\r\n", UpStep::RcptReply, ""});
    d.push_back({"DATA\r\n", UpStep::DataReply, ""});
    d.push_back({kBody + ".\r\n", UpStep::MessageReply, ""});
    d.push_back({"QUIT\r\n", UpStep::QuitReply, ""});
    // Only relayed exchanges take the upstream's correct reply. The proxy's own replies are fixed
    // above.
    for (auto& exchange : d) {
        if (exchange.answeredBy != UpStep::None) {
            exchange.reply = CorrectReply(exchange.answeredBy, v);
        }
    }
    return d;
}

// The exchange whose line makes the proxy connect upstream.
std::size_t HandoverIndex(const Variant& v) {
    // Index into Dialogue: 0 is the greeting, 1 is HELO or EHLO, 2 is MAIL FROM.
    return v.handover == Handover::MailFrom ? 2 : 1;
}

enum class ClientFault { Close, Stall, WrongCommand, Junk, SingleBytes, LongLine };

const char* clientFaultName(ClientFault fault) {
    static constexpr const char* kNames[] = {"close", "stall",        "wrong-command",
                                             "junk",  "single-bytes", "3000-byte-line"};
    // Ties the name table to the enumeration: an enumerator added at the end without a name here
    // stops the build.
    static_assert(std::size(kNames) == static_cast<std::size_t>(ClientFault::LongLine) + 1);
    return kNames[static_cast<std::size_t>(fault)];
}

// The engine serves the whole test program; every test sets its own entries.
int EnginePort() {
    // Started on the first call only, then shared by every test. SetUp asserts that the port is
    // positive.
    static const int port = startEngineOnFreePort();
    return port;
}

// Counts cases across all tests of the program. TearDown prints it.
int faultsInjected = 0;

class FaultInjection : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override {
        ASSERT_GT(EnginePort(), 0);
        upstream_ = std::make_unique<FaultUpstream>(kUser, kPassword);
        canaryUpstream_ = std::make_unique<FaultUpstream>("canary", "canary-pw");
        // Both entries are replaced for each test, so every test sees only its own two upstream
        // servers.
        setEntries(
            {entryFor("dom.test", upstream_->port(), GetParam().method, kUser, kPassword),
             entryFor("canary.test", canaryUpstream_->port(), MethodLogin, "canary", "canary-pw")});

        // A session that stays in the relay for the whole test and sends a mail after each case.
        canary_ = connectLoopback(EnginePort());
        ASSERT_GE(canary_, 0);
        std::string line;
        ASSERT_TRUE(readLine(canary_, &line));
        ASSERT_TRUE(sendText(canary_, "HELO canary\r\nMAIL FROM:<c@canary.test>\r\n"));
        ASSERT_TRUE(readLine(canary_, &line));
        ASSERT_EQ(line, "250 OK\r\n");
        ASSERT_TRUE(readLine(canary_, &line));
        ASSERT_EQ(line, "250 2.1.0 sender ok\r\n");
        // The canary upstream's record of that session. ExpectCleanAndCanaryFlowing counts its
        // messages.
        canaryConnection_ = canaryUpstream_->nextConnection(2s);
        ASSERT_NE(canaryConnection_, nullptr);

        // Let the threads of the set-up settle before the counts that every case must return to.
        std::this_thread::sleep_for(50ms);
        // Taken with the canary open, so every case must return to exactly these counts.
        baseDescriptors_ = countOpenDescriptors();
        baseThreads_ = countThreads();
    }

    void TearDown() override {
        if (canary_ >= 0) {
            // QUIT and waiting for the close let the canary session end before its upstream is
            // destroyed.
            sendText(canary_, "QUIT\r\n");
            peerClosed(canary_);
            ::close(canary_);
        }
        canaryUpstream_.reset();
        upstream_.reset();
        // Waits for the engine's sessions to finish, so the next test starts with none.
        waitUntil([] { return activeSubTasks() == 0; });
        std::printf("[ %s ] faults injected so far: %d\n", GetParam().name, faultsInjected);
    }

    // After a case: the session is gone with both sockets, nothing is left over, and the other
    // session still relays a whole mail.
    void ExpectCleanAndCanaryFlowing(const std::string& label) {
        // Runs after every case, including those cut short by a mismatch.
        ++faultsInjected;
        EXPECT_TRUE(upstream_->waitIdle(3s)) << label << ": upstream connection still open";
        // One remaining task is the canary session.
        EXPECT_TRUE(waitUntil([] { return activeSubTasks() == 1; }, 3s))
            << label << ": session did not end (" << activeSubTasks() << " active)";
        EXPECT_TRUE(waitUntil([&] { return countOpenDescriptors() == baseDescriptors_; }, 2s))
            << label << ": descriptors " << countOpenDescriptors() << " instead of "
            << baseDescriptors_;
        // Session threads of an earlier case may still wait for a next session when the
        // baseline is taken and end meanwhile: fewer threads than then is no leak.
        EXPECT_TRUE(waitUntil([&] { return countThreads() <= baseThreads_; }, 2s))
            << label << ": threads " << countThreads() << " instead of " << baseThreads_;

        ++canaryMails_;
        const std::string body =
            "Subject: canary " + std::to_string(canaryMails_) + "\r\n\r\nok\r\n";
        // RSET keeps the canary session open for the next case. The four replies are read as one
        // block of exactly their total length, so an extra or missing byte shows as a mismatch.
        ASSERT_TRUE(sendText(canary_, "RCPT TO:<x@y.test>\r\nDATA\r\n" + body + ".\r\nRSET\r\n"));
        const std::string expected = "250 2.1.5 recipient ok\r\n354 end with <CRLF>.<CRLF>\r\n"
                                     "250 2.0.0 queued\r\n250 2.0.0 ok\r\n";
        ASSERT_EQ(readBytes(canary_, expected.size()), expected) << label << ": canary stuck";
        std::lock_guard lock(canaryConnection_->mutex);
        // Each case adds one canary mail, so the count must match canaryMails_ and the last mail
        // must be this body.
        ASSERT_EQ(canaryConnection_->messages.size(), static_cast<std::size_t>(canaryMails_));
        EXPECT_EQ(canaryConnection_->messages.back(), body);
    }

    // Runs exchanges [from, to) and expects their replies; gives false on the first mismatch.
    bool Converse(int client, const std::vector<Exchange>& dialogue, std::size_t from,
                  std::size_t to, const std::string& label) {
        // An empty send is the greeting, which is only read.
        for (std::size_t i = from; i < to; ++i) {
            if (!dialogue[i].send.empty()) {
                EXPECT_TRUE(sendText(client, dialogue[i].send)) << label;
            }
            // Reads exactly the expected length, so no bytes of a later reply are consumed.
            const std::string got = readBytes(client, dialogue[i].reply.size());
            EXPECT_EQ(got, dialogue[i].reply) << label << ": exchange " << i;
            if (got != dialogue[i].reply) {
                return false;
            }
        }
        return true;
    }

    // The rest of the dialogue from exchange `from` on, then the delivered message is checked.
    void FinishNormally(int client, const std::vector<Exchange>& dialogue, std::size_t from,
                        const std::string& label,
                        std::shared_ptr<UpstreamConnection> connection = nullptr) {
        // A mismatch has already been reported, and nothing after it can be checked.
        if (!Converse(client, dialogue, from, dialogue.size(), label)) {
            return;
        }
        EXPECT_TRUE(peerClosed(client)) << label << ": not closed after QUIT";
        if (!connection) {
            // Without a given connection, the session's connection is the next one the upstream
            // accepted.
            connection = upstream_->nextConnection(1s);
        }
        ASSERT_NE(connection, nullptr) << label;
        // Waits until the upstream is idle before locking, so the message has been recorded.
        upstream_->waitIdle(3s);
        std::lock_guard lock(connection->mutex);
        ASSERT_EQ(connection->messages.size(), 1u) << label;
        EXPECT_EQ(connection->messages[0], kBody) << label;
        // Only the login methods set loggedInAs.
        if (GetParam().method != MethodNone) {
            EXPECT_EQ(connection->loggedInAs, kUser) << label;
        }
    }

    void RunUpstreamFault(UpStep step, Fault fault) {
        const Variant& v = GetParam();
        const std::string label =
            std::string(v.name) + " upstream " + stepName(step) + " " + faultName(fault);
        SCOPED_TRACE(label);
        // The upstream misbehaves at `step` only and answers every other step correctly, with the
        // variant's EHLO lines.
        UpstreamPlan plan;
        plan.step = step;
        plan.fault = fault;
        plan.ehloLines = v.ehloLines;
        upstream_->setPlan(plan);
        const auto dialogue = Dialogue(v);
        bool readByProxy = false;
        // Whether the proxy reads this reply itself while logging in, before any relaying.
        for (UpStep s : v.loginSteps) {
            readByProxy = readByProxy || s == step;
        }
        std::size_t at = HandoverIndex(v);
        // A relayed step is faulted in reply to its own line. For login_mailfrom with RcptReply,
        // at moves from 2 (MAIL FROM) to 3 (RCPT). A login step stays at the hand-over line that
        // triggers the connection.
        if (!readByProxy) {
            while (dialogue[at].answeredBy != step) {
                ++at;
            }
        }

        const int client = connectLoopback(EnginePort());
        ASSERT_GE(client, 0);
        if (Converse(client, dialogue, 0, at, label)) {
            ASSERT_TRUE(sendText(client, dialogue[at].send));
            // The reply arrives one byte at a time, yet the session must go on as if nothing
            // happened.
            if (fault == Fault::SingleBytes) {
                const std::string got = readBytes(client, dialogue[at].reply.size());
                EXPECT_EQ(got, dialogue[at].reply);
                FinishNormally(client, dialogue, at + 1, label);
            } else if (fault == Fault::Stall) {
                EXPECT_TRUE(staysQuiet(client, kStallWait)) << "proxy answered a stalled step";
                ::shutdown(client, SHUT_RDWR); // the mail client gives up
                auto connection = upstream_->nextConnection(1s);
                ASSERT_NE(connection, nullptr);
                EXPECT_TRUE(waitUntil([&] { return connection->finished.load(); }, 3s));
                std::lock_guard lock(connection->mutex);
                EXPECT_TRUE(connection->peerClosed) << "upstream socket not closed by the proxy";
            } else {
                std::string expected;
                // A relayed fault reaches the client as the faulted bytes themselves, or as
                // nothing if the server closed.
                if (!readByProxy) {
                    expected = fault == Fault::Close ? "" : faultBytes(fault, dialogue[at].reply);
                } else if (v.method != MethodNone) {
                    // A server gone or refusing with 4xx is worth a retry; junk and 5xx are not.
                    expected = fault == Fault::Close || fault == Fault::Temporary
                                   ? kServiceTemporarily
                                   : kServiceNotAvailable;
                } else if (fault == Fault::Close || fault == Fault::LongLine) {
                    expected = kCannotConnect;
                } else {
                    expected = faultBytes(fault, CorrectReply(step, v));
                }
                // A failed login step or a closed server ends the session: everything up to the
                // close is read.
                if (readByProxy || fault == Fault::Close) {
                    bool closed = false;
                    const std::string got = readUntilClosed(client, &closed);
                    EXPECT_TRUE(closed) << "client not disconnected";
                    EXPECT_EQ(got, expected);
                } else {
                    // A relayed reply reaches the client unchanged; the client then hangs up.
                    EXPECT_EQ(readBytes(client, expected.size()), expected);
                    ::shutdown(client, SHUT_RDWR);
                }
                // Every case, whatever its fault, must have reached the upstream, and that
                // connection must end.
                auto connection = upstream_->nextConnection(1s);
                ASSERT_NE(connection, nullptr);
                EXPECT_TRUE(waitUntil([&] { return connection->finished.load(); }, 3s));
                if (fault != Fault::Close && step != UpStep::QuitReply) {
                    std::lock_guard lock(connection->mutex);
                    EXPECT_TRUE(connection->peerClosed) << "upstream socket not closed";
                }
            }
        }
        ::close(client);
        ExpectCleanAndCanaryFlowing(label);
    }

    // Replaces the client's line at exchange `at` with a fault.
    void RunClientFault(std::size_t at, ClientFault fault) {
        const Variant& v = GetParam();
        const auto dialogue = Dialogue(v);
        const std::string label = std::string(v.name) + " client exchange " + std::to_string(at) +
                                  " " + clientFaultName(fault);
        SCOPED_TRACE(label);
        // A fault-free upstream, so only the client misbehaves.
        upstream_->setPlan(UpstreamPlan{UpStep::None, Fault::None, v.ehloLines});
        // Exchanges after the hand-over already have an upstream connection. With the MailFrom
        // hand-over, at=3 (RCPT) is connected, while at=2 replaces the MAIL FROM line itself, so
        // no connection exists yet.
        const bool connectedUpstream = at > HandoverIndex(v);
        // Checked at the end to prove that no upstream connection was opened before the hand-over.
        const int acceptedBefore = upstream_->accepted();

        const int client = connectLoopback(EnginePort());
        ASSERT_GE(client, 0);
        // Even a dialogue that went wrong early must leave things clean.
        if (!Converse(client, dialogue, 0, at, label)) {
            ::close(client);
            ExpectCleanAndCanaryFlowing(label);
            return;
        }
        std::shared_ptr<UpstreamConnection> connection;
        if (connectedUpstream) {
            connection = upstream_->nextConnection(1s);
            ASSERT_NE(connection, nullptr);
        }
        const std::string& line = dialogue[at].send;
        std::string sent;
        switch (fault) {
        case ClientFault::Close:
            ::close(client);
            if (connection) {
                EXPECT_TRUE(waitUntil([&] { return connection->finished.load(); }, 3s));
                std::lock_guard lock(connection->mutex);
                EXPECT_TRUE(connection->peerClosed) << "upstream socket not closed";
            }
            break;
        case ClientFault::Stall:
            EXPECT_TRUE(staysQuiet(client, kStallWait));
            // Two active tasks are the canary and this session. Silence alone must not end a
            // session.
            EXPECT_EQ(activeSubTasks(), 2) << "a quiet client must not end its session";
            if (connection) {
                // Closing from the server's side is the only thing that ends this session before
                // the client closes.
                connection->hangUp(); // the server gives up; the proxy must close the client
                EXPECT_TRUE(peerClosed(client)) << "client socket not closed";
            }
            ::close(client);
            break;
        case ClientFault::SingleBytes:
            for (char byte : line) {
                ASSERT_TRUE(sendText(client, std::string(1, byte)));
                // Pauses of 300 µs spread the line over many reads, so the proxy must reassemble
                // it.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            EXPECT_EQ(readBytes(client, dialogue[at].reply.size()), dialogue[at].reply);
            FinishNormally(client, dialogue, at + 1, label, connection);
            ::close(client);
            break;
        case ClientFault::WrongCommand:
        case ClientFault::Junk:
        case ClientFault::LongLine:
            // The long line keeps the command's first four characters and adds 2994 'z' and CRLF:
            // 4 + 2994 + 2 = 3000 bytes.
            sent = fault == ClientFault::WrongCommand ? "NOOP\r\n"
                   : fault == ClientFault::Junk
                       ? std::string("\x01\x02 junk \xff\xfe\r\n")
                       : line.substr(0, 4) + std::string(2994, 'z') + "\r\n";
            ASSERT_TRUE(sendText(client, sent));
            // After the hand-over the proxy relays the bytes and does not judge them.
            if (connection) {
                // After the hand-over every byte goes to the server as it is.
                EXPECT_TRUE(waitUntil(
                    [&] {
                        std::lock_guard lock(connection->mutex);
                        return connection->received.find(sent) != std::string::npos;
                    },
                    3s))
                    << "bytes after the hand-over did not reach the server unchanged";
                ::shutdown(client, SHUT_RDWR);
                EXPECT_TRUE(waitUntil([&] { return connection->finished.load(); }, 3s));
                std::lock_guard lock(connection->mutex);
                EXPECT_TRUE(connection->peerClosed) << "upstream socket not closed";
            } else {
                // Before the hand-over the proxy judges the line itself and disconnects.
                bool closed = false;
                const std::string got = readUntilClosed(client, &closed);
                EXPECT_TRUE(closed) << "client not disconnected";
                // A line too long for the proxy's buffer ends the session without a reply.
                EXPECT_EQ(got, fault == ClientFault::LongLine ? "" : kServiceNotAvailable);
            }
            ::close(client);
            break;
        }
        // SingleBytes completes the session and so may connect upstream later. Any other fault
        // before the hand-over must not open a connection.
        if (!connectedUpstream && fault != ClientFault::SingleBytes) {
            EXPECT_EQ(upstream_->accepted(), acceptedBefore) << "connected upstream needlessly";
        }
        ExpectCleanAndCanaryFlowing(label);
    }

    std::unique_ptr<FaultUpstream> upstream_;
    std::unique_ptr<FaultUpstream> canaryUpstream_;
    std::shared_ptr<UpstreamConnection> canaryConnection_;
    int canary_ = -1;
    int canaryMails_ = 0;
    int baseDescriptors_ = 0;
    int baseThreads_ = 0;
};

// Every fault except None. Each one is applied at each step in turn.
constexpr Fault kFaults[] = {Fault::Close, Fault::Stall,       Fault::Temporary, Fault::Permanent,
                             Fault::Junk,  Fault::SingleBytes, Fault::LongLine};

TEST_P(FaultInjection, UpstreamFaultAtEveryStep) {
    const Variant& v = GetParam();
    // Login steps first, then the steps that answer relayed lines. For login_mailfrom that is 5 +
    // 5 steps, times 7 faults, giving 70 cases.
    std::vector<UpStep> steps = v.loginSteps;
    for (const auto& exchange : Dialogue(v)) {
        if (exchange.answeredBy != UpStep::None) {
            steps.push_back(exchange.answeredBy);
        }
    }
    for (UpStep step : steps) {
        for (Fault fault : kFaults) {
            RunUpstreamFault(step, fault);
            // A fatal failure leaves the shared engine or canary in an unknown state, so later
            // cases would only report its effects.
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_P(FaultInjection, ClientFaultAtEveryLine) {
    const Variant& v = GetParam();
    const std::size_t lines = Dialogue(v).size();
    // Starts at 1 because exchange 0 sends nothing.
    for (std::size_t at = 1; at < lines; ++at) {
        for (ClientFault fault :
             {ClientFault::Close, ClientFault::Stall, ClientFault::WrongCommand, ClientFault::Junk,
              ClientFault::SingleBytes, ClientFault::LongLine}) {
            RunClientFault(at, fault);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

// The mail client hangs up while the proxy is still logging in upstream.
TEST_P(FaultInjection, ClientClosesDuringLogin) {
    const Variant& v = GetParam();
    const auto dialogue = Dialogue(v);
    UpstreamPlan plan;
    plan.ehloLines = v.ehloLines;
    // The delayed greeting holds the proxy in the login long enough for the client's close to land
    // there.
    plan.greetingDelay = 100ms;
    upstream_->setPlan(plan);
    const int client = connectLoopback(EnginePort());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(Converse(client, dialogue, 0, HandoverIndex(v), "login"));
    ASSERT_TRUE(sendText(client, dialogue[HandoverIndex(v)].send));
    auto connection = upstream_->nextConnection(1s);
    ASSERT_NE(connection, nullptr);
    ::close(client);
    EXPECT_TRUE(waitUntil([&] { return connection->finished.load(); }, 3s));
    {
        std::lock_guard lock(connection->mutex);
        EXPECT_TRUE(connection->peerClosed);
        // The login never finished, so no mail may reach the server.
        EXPECT_TRUE(connection->messages.empty());
    }
    ExpectCleanAndCanaryFlowing(std::string(v.name) + " client closes during login");
}

// LOGIN reads two 334 prompts, CRAM-MD5 reads one challenge, and PLAIN goes straight to the
// result.
const std::vector<UpStep> kLoginSteps = {UpStep::Greeting, UpStep::EhloReply, UpStep::AuthFirst,
                                         UpStep::AuthSecond, UpStep::AuthResult};
const std::vector<UpStep> kPlainSteps = {UpStep::Greeting, UpStep::EhloReply, UpStep::AuthResult};
const std::vector<UpStep> kCramSteps = {UpStep::Greeting, UpStep::EhloReply, UpStep::AuthFirst,
                                        UpStep::AuthResult};

// The auto variants take their steps from what the EHLO list offers. With all three methods it
// uses CRAM-MD5. "AUTH LOGIN PLAIN" gives PLAIN, lower-case "auth login" gives LOGIN, and AUTH can
// also appear on the last, "250 " line. Test names come from each variant's name.
INSTANTIATE_TEST_SUITE_P(
    Methods, FaultInjection,
    ::testing::Values(
        Variant{"none_mailfrom",
                MethodNone,
                Handover::MailFrom,
                kAllAuth,
                {UpStep::Greeting, UpStep::HeloReply}},
        Variant{"none_ehlo", MethodNone, Handover::Ehlo, kAllAuth, {UpStep::Greeting}},
        Variant{"login_mailfrom", MethodLogin, Handover::MailFrom, kAllAuth, kLoginSteps},
        Variant{"login_ehlo", MethodLogin, Handover::Ehlo, kAllAuth, kLoginSteps},
        Variant{"plain_mailfrom", MethodPlain, Handover::MailFrom, kAllAuth, kPlainSteps},
        Variant{"plain_ehlo", MethodPlain, Handover::Ehlo, kAllAuth, kPlainSteps},
        Variant{"cram_mailfrom", MethodCramMd5, Handover::MailFrom, kAllAuth, kCramSteps},
        Variant{"cram_ehlo", MethodCramMd5, Handover::Ehlo, kAllAuth, kCramSteps},
        Variant{"auto_cram_mailfrom", MethodAuto, Handover::MailFrom, kAllAuth, kCramSteps},
        Variant{"auto_plain_ehlo",
                MethodAuto,
                Handover::Ehlo,
                {"250-upstream.test", "250-AUTH LOGIN PLAIN", "250 OK"},
                kPlainSteps},
        Variant{"auto_login_mailfrom",
                MethodAuto,
                Handover::MailFrom,
                {"250-upstream.test", "250-auth login", "250 OK"},
                kLoginSteps},
        Variant{"auto_lastline_ehlo",
                MethodAuto,
                Handover::Ehlo,
                {"250-upstream.test", "250 AUTH PLAIN"},
                kPlainSteps}),
    [](const ::testing::TestParamInfo<Variant>& info) { return info.param.name; });

} // namespace
