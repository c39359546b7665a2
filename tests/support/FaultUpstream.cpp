/*
 * A scripted SMTP upstream for tests. acceptLoop polls the loopback listener and, for each
 * connection, lists an UpstreamConnection and starts a thread that runs serve with a copy of the
 * plan current at that accept. serve answers the dialogue line by line through a Reader,
 * optionally behind a TlsPump, and its reply lambda swaps in the plan's fault at the one chosen
 * step. Shared state sits in connections_ under mutex_, and in each connection under its own
 * mutex. Tests read it through nextConnection, messages and idle; waitIdle also joins the finished
 * threads.
 */
#include "FaultUpstream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <iterator>
#include <optional>

#include "AuthText.h"
#include "LoopbackSocket.h"
#include "ProcessState.h"
#include "TestTls.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// No exchange of these tests takes this long; a connection that does is cut.
constexpr auto kConnectionLimit = std::chrono::seconds(300);

// The byte goes through unsigned char so bytes above 127 never reach toupper as negative values.
// Used for case-insensitive command matching.
std::string Upper(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

// Reads the proxy's lines within the connection's time limit and keeps the record.
class Reader : public LineReader {
  public:
    // The deadline is fixed at construction, so a Reader made anew after STARTTLS gets a fresh
    // limit.
    Reader(UpstreamConnection& connection, bool keep)
        : LineReader(connection.socket, Clock::now() + kConnectionLimit), connection_(connection),
          keep_(keep) {}

  protected:
    void onReceived(std::string_view bytes) override {
        // With keep_ off nothing is appended, so bulk runs do not grow received.
        if (keep_) {
            std::lock_guard lock(connection_.mutex);
            connection_.received.append(bytes);
        }
    }
    void onClosed() override {
        std::lock_guard lock(connection_.mutex);
        // A socket we shut down ourselves reads as closed too; that close is not the proxy's.
        connection_.peerClosed = !connection_.hungUpByUs;
    }

  private:
    UpstreamConnection& connection_;
    const bool keep_;
};

} // namespace

const char* stepName(UpStep step) {
    static constexpr const char* kNames[] = {
        "none",     "greeting",   "ehlo-reply", "helo-reply", "auth-334-first", "auth-334-second",
        "auth-235", "mail-reply", "rcpt-reply", "data-354",   "message-250",    "quit-221"};
    // The assert ties the table's size to the last enumerator, so a step added without a name
    // fails to compile.
    static_assert(std::size(kNames) == static_cast<std::size_t>(UpStep::QuitReply) + 1);
    // The enum value indexes the table: UpStep::AuthResult is 6 and gives "auth-235".
    return kNames[static_cast<std::size_t>(step)];
}

const char* faultName(Fault fault) {
    static constexpr const char* kNames[] = {
        "none", "close",        "stall",          "4xx",         "5xx",
        "junk", "single-bytes", "3000-byte-line", "stop-reading"};
    static_assert(std::size(kNames) == static_cast<std::size_t>(Fault::StopReading) + 1);
    // For example, Fault::LongLine is 7 and gives "3000-byte-line".
    return kNames[static_cast<std::size_t>(fault)];
}

std::string faultBytes(Fault fault, const std::string& correct) {
    switch (fault) {
    case Fault::Temporary:
        return "451 4.3.0 upstream busy\r\n";
    case Fault::Permanent:
        return "554 5.3.0 upstream refuses\r\n";
    case Fault::Junk:
        return std::string("\x01\x7f junk \xff\xfe no code here\r\n");
    case Fault::LongLine:
        // Keeps the correct reply's three-digit code: 3 + 1 space + 2994 x + 2 for CRLF gives 3000
        // bytes, such as "250 xxx…\r\n".
        return correct.substr(0, 3) + " " + std::string(2994, 'x') + "\r\n";
    default:
        // None, and the faults with no replacement text, give the correct reply unchanged.
        return correct;
    }
}

void UpstreamConnection::hangUp() {
    std::lock_guard lock(mutex);
    // The flag is raised before the shutdown, so onClosed, seeing the resulting end of stream,
    // does not record it as the proxy's close.
    hungUpByUs = true;
    // serve sets socket to -1 under this mutex after closing it, so a closed number is never shut
    // down here.
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

FaultUpstream::FaultUpstream(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
    // The listener and port_ are set before the accept thread starts, so port() is usable as soon
    // as construction returns.
    listener_ = listenLoopback(&port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultUpstream::~FaultUpstream() {
    // The order matters. Accepting stops first, so no new connection or thread appears. Every
    // connection is then hung up, so serve threads blocked in reads return. Only then are the
    // threads joined.
    stopping_ = true;
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_) {
            connection->hangUp();
        }
    }
    for (auto& thread : threads_) {
        thread.join();
    }
    ::close(listener_);
}

void FaultUpstream::setPlan(const UpstreamPlan& plan) {
    std::lock_guard lock(mutex_);
    // serve runs on a copy taken at accept time, so a new plan never changes a connection already
    // in progress.
    plan_ = plan;
}

std::shared_ptr<UpstreamConnection>
FaultUpstream::nextConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // handedOut_ counts the connections already returned, so each call gives the next one in
    // accept order exactly once. forget resets it together with the list.
    if (!changed_.wait_for(lock, timeout, [&] { return connections_.size() > handedOut_; })) {
        return nullptr;
    }
    return connections_[handedOut_++];
}

bool FaultUpstream::idle() {
    // In this order: a connection that left the queue raised accepting_ before it did, and is
    // listed before accepting_ falls.
    pollfd queue{listener_, POLLIN, 0};
    // A non-zero poll, meaning a queued connection or a poll error, counts as not idle.
    if (::poll(&queue, 1, 0) != 0 || accepting_) {
        return false;
    }
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
        if (!connection->finished) {
            return false;
        }
    }
    return true;
}

void FaultUpstream::forget() {
    std::lock_guard lock(mutex_);
    // Connections still being served keep running on their shared pointers. Their threads stay in
    // threads_ for waitIdle or the destructor to join.
    connections_.clear();
    handedOut_ = 0;
}

bool FaultUpstream::waitIdle(std::chrono::milliseconds timeout) {
    const bool idle = waitUntil([&] { return this->idle(); }, timeout);
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        // Threads are taken only when idle and joined outside the lock, so acceptLoop is never
        // held up on mutex_ while a join waits.
        if (idle) {
            finished.swap(threads_);
        }
    }
    for (auto& thread : finished) {
        thread.join();
    }
    return idle;
}

std::vector<std::string> FaultUpstream::messages() {
    std::vector<std::string> all;
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
        std::lock_guard connectionLock(connection->mutex);
        // Locks mutex_ and then the connection's mutex, the same order as the destructor uses.
        // serve only ever takes the connection's mutex.
        all.insert(all.end(), connection->messages.begin(), connection->messages.end());
    }
    return all;
}

void FaultUpstream::acceptLoop() {
    while (!stopping_) {
        pollfd queue{listener_, POLLIN, 0};
        // The 50 ms poll bounds how long the loop takes to notice stopping_.
        if (::poll(&queue, 1, 50) <= 0) {
            continue;
        }
        // accepting_ covers the span from leaving the queue to being listed, so idle() never sees
        // an empty queue while a connection is still unlisted.
        accepting_ = true;
        // A zero wait is enough because poll has just reported the queue readable.
        const int socket = acceptWithin(listener_, std::chrono::milliseconds(0));
        if (socket >= 0) {
            auto connection = std::make_shared<UpstreamConnection>();
            connection->socket = socket;
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            ++accepted_;
            // plan_ is read under mutex_, so setPlan cannot change it halfway through the copy.
            threads_.emplace_back([this, connection, plan = plan_] { serve(connection, plan); });
            changed_.notify_all();
        }
        accepting_ = false;
    }
}

void FaultUpstream::serve(std::shared_ptr<UpstreamConnection> connection, UpstreamPlan plan) {
    UpstreamConnection& c = *connection;
    TlsPump tls; // declared first: joined after the plain socket is closed
    bool secured = false;
    // From here on the connection's socket is the plain end of the TLS pump.
    auto secure = [&] {
        // After start the pump owns the TLS socket. c.socket becomes the plain end under the
        // mutex, so hangUp shuts down that end. A failed handshake leaves -1.
        const int plain = tls.start(c.socket);
        std::lock_guard lock(c.mutex);
        c.socket = plain;
        secured = true;
        return plain >= 0;
    };
    std::optional<Reader> reader;
    // With implicit TLS the handshake comes first. If it fails no reader is made and no dialogue
    // runs.
    if (plan.tls != UpstreamTls::Implicit || secure()) {
        reader.emplace(c, plan.keepReceived);
    }
    // Gives false when the dialogue ends here.
    auto reply = [&](UpStep step, const std::string& correct) {
        // Every step other than the planned one, and every step when no fault is planned, gets the
        // correct reply.
        if (plan.step != step || plan.fault == Fault::None) {
            return sendText(c.socket, correct);
        }
        switch (plan.fault) {
        case Fault::Close:
            return false;
        case Fault::Stall:
            // Stall reads and discards until the proxy closes, so the proxy meets silence rather
            // than a close.
            reader->drainUntilClosed();
            return false;
        case Fault::StopReading:
            if (!sendText(c.socket, correct)) {
                return false;
            }
            // Nothing is read during the pause, so whatever the proxy sends waits in the socket
            // buffers until the dialogue resumes.
            std::this_thread::sleep_for(kReadingPause);
            return true;
        case Fault::SingleBytes:
            for (char byte : correct) {
                if (!sendText(c.socket, std::string(1, byte))) {
                    return false;
                }
                // The 300 µs gap between sends lets each byte leave as its own write.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            return true;
        default:
            return sendText(c.socket, faultBytes(plan.fault, correct));
        }
    };
    auto loggedIn = [&](bool ok) {
        if (ok) {
            std::lock_guard lock(c.mutex);
            c.loggedInAs = user_;
        }
        // Either outcome, 235 or 535, is subject to an AuthResult fault.
        return reply(UpStep::AuthResult, ok ? "235 2.7.0 accepted\r\n" : "535 5.7.8 refused\r\n");
    };

    // The delay comes after any implicit TLS handshake but before the greeting or the replay
    // bytes.
    std::this_thread::sleep_for(plan.greetingDelay);
    // Replay writes the raw bytes, half-closes the sending side and drains until the proxy closes.
    // The reader is then reset, so going starts false.
    if (reader && !plan.replay.empty()) {
        if (sendText(c.socket, plan.replay)) {
            ::shutdown(c.socket, SHUT_WR);
            reader->drainUntilClosed();
        }
        reader.reset(); // the loop below does not start
    }
    bool going = reader && reply(UpStep::Greeting, "220 upstream.test ESMTP\r\n");
    std::string line;
    while (going && reader->line(&line)) {
        const std::string upper = Upper(line);
        if (StartsWith(upper, "EHLO")) {
            std::string text;
            for (const auto& ehloLine : plan.ehloLines) {
                // STARTTLS goes in before the last line, which is the one without the hyphen. With
                // the default lines the reply ends "250-STARTTLS", "250 8BITMIME". Once secured,
                // it is no longer offered.
                if (&ehloLine == &plan.ehloLines.back() && plan.tls == UpstreamTls::StartTls &&
                    !secured) {
                    text += "250-STARTTLS\r\n";
                }
                text += ehloLine + "\r\n";
            }
            going = reply(UpStep::EhloReply, text);
        } else if (upper == "STARTTLS" && plan.tls == UpstreamTls::StartTls && !secured) {
            // The old reader is dropped before the handshake so it reads nothing more from the
            // plain socket. The new one reads the pump's plain end with a fresh deadline.
            reader.reset();
            going = sendText(c.socket, "220 2.0.0 ready for TLS\r\n") && secure();
            if (going) {
                reader.emplace(c, plan.keepReceived);
            }
        } else if (StartsWith(upper, "HELO")) {
            going = reply(UpStep::HeloReply, "250 upstream.test\r\n");
        } else if (upper == "AUTH LOGIN") {
            std::string user, password;
            // User and password come as separate base64 lines, each after its own 334 prompt. Any
            // false in the chain ends the dialogue.
            going = reply(UpStep::AuthFirst, "334 VXNlcm5hbWU6\r\n") && reader->line(&user) &&
                    reply(UpStep::AuthSecond, "334 UGFzc3dvcmQ6\r\n") && reader->line(&password) &&
                    loggedIn(fromBase64(user) == user_ && fromBase64(password) == password_);
        } else if (StartsWith(upper, "AUTH XOAUTH2 ")) {
            // Skips the 13 characters of "AUTH XOAUTH2 ". The decoded rest must be "user=", the
            // user, \x01, "auth=Bearer ", the password as token, and two \x01.
            going = loggedIn(fromBase64(line.substr(13)) == "user=" + user_ +
                                                                "\x01"
                                                                "auth=Bearer " +
                                                                password_ + "\x01\x01");
        } else if (StartsWith(upper, "AUTH PLAIN ")) {
            // Skips the 11 characters of "AUTH PLAIN ". The user must appear as both identities,
            // NUL-separated: user u with password p decodes to "u\0u\0p".
            going = loggedIn(fromBase64(line.substr(11)) == user_ + std::string(1, '\0') + user_ +
                                                                std::string(1, '\0') + password_);
        } else if (upper == "AUTH CRAM-MD5") {
            std::string response;
            // The fixed kChallenge is sent in base64, and the decoded answer must equal
            // cramMd5Answer for the stored user and password.
            going = reply(UpStep::AuthFirst, "334 " + toBase64(kChallenge) + "\r\n") &&
                    reader->line(&response);
            going = going &&
                    loggedIn(fromBase64(response) == cramMd5Answer(user_, password_, kChallenge));
        } else if (StartsWith(upper, "MAIL FROM:")) {
            going = reply(UpStep::MailReply, "250 2.1.0 sender ok\r\n");
        } else if (StartsWith(upper, "RCPT TO:")) {
            going = reply(UpStep::RcptReply, "250 2.1.5 recipient ok\r\n");
        } else if (upper == "DATA") {
            going = reply(UpStep::DataReply, "354 end with <CRLF>.<CRLF>\r\n");
            std::string message;
            bool ended = false;
            // Kept exactly as it came, dot-stuffing and line ends included.
            while (going && reader->rawLine(&line)) {
                // rawLine keeps line ends, so the end marker is compared together with its CRLF.
                if (line == ".\r\n") {
                    ended = true;
                    break;
                }
                message += line;
            }
            // A connection that ends mid-message leaves the loop with no message recorded and no
            // 250 sent.
            if (!ended) {
                break;
            }
            {
                std::lock_guard lock(c.mutex);
                c.messages.push_back(std::move(message));
            }
            going = reply(UpStep::MessageReply, "250 2.0.0 queued\r\n");
        } else if (upper == "QUIT") {
            // The send's result is ignored: after QUIT the dialogue ends whether or not the 221
            // went out.
            reply(UpStep::QuitReply, "221 2.0.0 bye\r\n");
            going = false;
        } else if (upper == "RSET" || upper == "NOOP") {
            // RSET and NOOP bypass reply, so no planned fault ever touches them.
            going = sendText(c.socket, "250 2.0.0 ok\r\n");
        } else {
            going = sendText(c.socket, "500 5.5.2 unrecognised command\r\n");
        }
    }
    {
        // Closing and setting -1 under the mutex means a concurrent hangUp sees either the open
        // socket or -1.
        std::lock_guard lock(c.mutex);
        ::close(c.socket);
        c.socket = -1;
    }
    // finished is set last, after the close, so idle() turns true only once the socket is gone.
    // Any TlsPump is joined when serve returns.
    c.finished = true;
}
