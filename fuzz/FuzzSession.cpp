#include "FuzzSession.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "AuthText.h"
#include "EngineSetup.h"
#include "FaultUpstream.h"
#include "FuzzCheck.h"
#include "LoopbackSocket.h"
#include "ProcessState.h"
#include "TraceCapture.h"
#include "diag/Proginit.h"
#include "server/Server.h"

namespace fuzzsession {

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// No input of these targets needs more than a few milliseconds; this only catches a hang.
constexpr auto kSessionLimit = std::chrono::seconds(5);

std::unique_ptr<FaultUpstream> upstream;
std::unique_ptr<TraceCapture> trace;
int baselineDescriptors = -1;

void pointEntriesAt(int method) {
    const int upstreamPort = upstream->port();
    setEntries({entryFor("example.com", upstreamPort, method, kUser, kPassword),
                entryFor("none.test", upstreamPort, MethodNone, kUser, kPassword),
                entryFor("down.test", 1, MethodLogin, kUser, kPassword)}); // nothing listens on 1
}

std::size_t queuedUnread(int socket) {
    int queued = 0;
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<std::size_t>(queued)
                                                                 : 0;
}

} // namespace

void initialize() {
    upstream = std::make_unique<FaultUpstream>(kUser, kPassword);
    check(upstream->port() > 0, "upstream listener");
    upstreamSpeaksSmtp();
    pointEntriesAt(MethodLogin);
    trace = std::make_unique<TraceCapture>();
    // libFuzzer ends the process through exit: the capture and the upstream end, the capture's
    // directory with it, before the diagnostic channel's own statics are destroyed.
    std::atexit([] {
        trace.reset();
        upstream.reset();
    });
}

void upstreamSpeaksSmtp() {
    UpstreamPlan plan;
    plan.keepReceived = false;
    upstream->setPlan(plan);
}

void upstreamReplays(const std::string& bytes) {
    UpstreamPlan plan;
    plan.keepReceived = false;
    plan.replay = bytes;
    upstream->setPlan(plan);
}

void setMethod(int method) {
    pointEntriesAt(method);
}

Outcome runSession(const std::string& clientBytes, bool closeClientWhenQuiet) {
    // Every session traces into a fresh file, so each run's output can be searched on its own.
    trace->stop();
    if (baselineDescriptors < 0) {
        baselineDescriptors = countSocketsAndFiles();
    }
    trace->restart();
    const int acceptedBefore = upstream->accepted();

    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    const int client = pair[0];
    check(sendText(client, clientBytes), "client bytes written");
    check(startSubTask(pair[1]), "session started");

    Outcome outcome;
    const auto deadline = Clock::now() + kSessionLimit;
    auto lastOutput = Clock::now();
    bool clientClosed = false;
    for (;;) {
        check(Clock::now() < deadline, "session ended in bounded time");
        pollfd p{client, POLLIN, 0};
        ::poll(&p, 1, 1);
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[4096];
            const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) {
                break; // the proxy closed the client's connection: the session is over
            }
            if (n > 0) {
                outcome.toClient.append(chunk, static_cast<std::size_t>(n));
                lastOutput = Clock::now();
            }
            continue;
        }
        if (closeClientWhenQuiet && !clientClosed && queuedUnread(client) == 0 &&
            Clock::now() - lastOutput > std::chrono::milliseconds(2)) {
            ::shutdown(client, SHUT_WR);
            clientClosed = true;
        }
    }
    ::close(client);

    // The session's own end: its thread has released its record, and the upstream connection
    // (if any) has been closed by the proxy.
    while (activeSubTasks() != 0 || !upstream->idle()) {
        check(Clock::now() < deadline, "session released its sockets in bounded time");
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    check(upstream->waitIdle(kIoTimeout), "upstream threads joined");
    upstream->forget();
    outcome.upstreamConnections = upstream->accepted() - acceptedBefore;
    trace->stop(); // closes the trace file, which is not the session's
    const int descriptors = countSocketsAndFiles();
    if (descriptors != baselineDescriptors) {
        std::fprintf(stderr, "sockets and files open: %d, at start: %d\n", descriptors,
                     baselineDescriptors);
    }
    check(descriptors == baselineDescriptors, "no descriptor left behind");
    return outcome;
}

std::string lastTrace() {
    return trace->text();
}

std::vector<std::string> secrets() {
    const std::string user = kUser;
    return {kPassword, toBase64(kPassword), toBase64(user + '\0' + user + '\0' + kPassword)};
}

} // namespace fuzzsession
