/*
 * Plays a script of sends, expected lines, pauses and a close against a single loopback
 * connection, on its own thread, and records every byte received. The constructor opens the
 * listener and starts run. run accepts, walks the script and then keeps reading until the peer
 * closes. Finally it sets done_, which finish and the destructor wait on. received_ and
 * mismatches_ are read by the test thread and written by the server thread, always under mutex_.
 */
#include "ScriptedServer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace testnet {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a copy of every byte the proxy sends.
class RecordingReader : public LineReader {
  public:
    RecordingReader(int socket, std::mutex& mutex, std::string& record)
        : LineReader(socket), mutex_(mutex), record_(record) {}

  protected:
    void onReceived(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        record_.append(bytes);
    }

  private:
    std::mutex& mutex_;
    std::string& record_;
};

} // namespace

// ScriptedServer -------------------------------------------------------------------------------

ScriptedServer::ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
    listen_ = listenLoopback(&port_);
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    if (!accepted_) {
        shutdown(listen_, SHUT_RDWR); // wakes the waiting accept
    }
    finish();
    if (thread_.joinable()) {
        thread_.join();
    }
    closeSocketQuietly(listen_);
}

bool ScriptedServer::finish(std::chrono::milliseconds timeout) {
    return waitUntil([this] { return done_.load(); }, timeout);
}

std::string ScriptedServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> ScriptedServer::mismatches() const {
    std::lock_guard lock(mutex_);
    return mismatches_;
}

void ScriptedServer::run() {
    // This also fails when the destructor shuts the listener down before any client came. Setting
    // done_ lets finish return.
    const int socket = acceptWithin(listen_);
    if (socket < 0) {
        done_ = true;
        return;
    }
    accepted_ = true;
    RecordingReader reader(socket, mutex_, received_);
    bool closedByScript = false;
    for (const Step& step : script_) {
        if (step.kind == Step::Kind::Send) {
            sendText(socket, step.bytes);
        } else if (step.kind == Step::Kind::Close) {
            closedByScript = true;
            break;
        } else if (step.kind == Step::Kind::Pause) {
            std::this_thread::sleep_for(step.pause);
        } else {
            std::string line;
            // Each expected line gets a fresh kIoTimeout, so the pauses in the script do not use
            // up the time a later read has.
            reader.setDeadline(Clock::now() + kIoTimeout);
            const bool got = reader.rawLine(&line);
            // On a failed read the partial bytes are reported as "got", and the script stops
            // there, since later steps could no longer line up with the stream.
            if (!got) {
                sawClose_ = reader.closed();
                line = reader.pending();
            }
            // A complete line that differs is recorded, but the script goes on with the next step.
            if (!got || line != step.bytes) {
                std::lock_guard lock(mutex_);
                mismatches_.push_back("expected [" + step.bytes + "] got [" + line + "]");
                if (!got) {
                    break;
                }
            }
        }
    }
    // Bytes the proxy sends after the last step are still recorded, and sawClose_ ends up showing
    // whether the proxy closed within the deadline.
    if (!closedByScript && !sawClose_) {
        reader.setDeadline(Clock::now() + kIoTimeout);
        reader.drainUntilClosed();
        sawClose_ = reader.closed();
    }
    close(socket);
    done_ = true;
}

} // namespace testnet
