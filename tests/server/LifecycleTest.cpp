// Opening, starting and stopping the listener, and many sessions through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "Dialogue.h"
#include "FaultUpstream.h"
#include "TraceCapture.h"
#include "server/Server.h"

namespace {

using namespace testnet;
using Clock = std::chrono::steady_clock;

// Connects and checks the greeting; -1 when either fails.
int greetedClient(int port) {
    // Reads exactly 16 bytes, the length of the greeting, and closes the socket on a mismatch so
    // the caller never holds it.
    const int client = connectLoopback(port);
    if (client >= 0 && readBytes(client, 16) != "220 SMTP Proxy\r\n") {
        closeSocketQuietly(client);
        return -1;
    }
    return client;
}

// Sums user and system CPU time of the whole process, so the engine's threads count too. For
// example, 1 s user and 500000 µs system give 1000 + 500 = 1500 ms.
long cpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
}

// Open must fail for a port another listener holds, for ports outside 1..65535, and for a name
// that does not resolve. A failed open leaves serverStart with nothing to run.
TEST(Lifecycle, OpenRefusesTakenPortsBadPortsAndBadAddresses) {
    int taken = 0;
    const int holder = listenLoopback(&taken);
    EXPECT_FALSE(serverOpen("127.0.0.1", taken));
    // taken + 65536 would equal the held port if it were cut to 16 bits, so it checks that the
    // range test comes before any narrowing.
    for (const int port : {0, -5, 65536, 70000, taken + 65536}) {
        EXPECT_FALSE(serverOpen("127.0.0.1", port)) << port;
    }
    EXPECT_FALSE(serverOpen("no-such-host.invalid", freePort()));
    serverStart(); // nothing was opened: nothing starts
    EXPECT_FALSE(serverIsRunning());
    closeSocketQuietly(holder);
}

TEST(Lifecycle, StopIsQuickAndTheSamePortOpensAgain) {
    TraceCapture trace;
    const auto idle = Clock::now();
    // With no listener, serverStop must return within 20 ms.
    serverStop(); // no listener: returns at once
    EXPECT_LT(Clock::now() - idle, 20ms);

    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(serverIsRunning());
    // A session that the proxy ends itself leaves its side of the connection in TIME_WAIT.
    const int client = greetedClient(port);
    ASSERT_GE(client, 0);
    sendText(client, "QUIT\r\n");
    bool closed = false;
    EXPECT_EQ(readUntilClosed(client, &closed), "221 Bye\r\n");
    closeSocketQuietly(client);
    EXPECT_TRUE(waitForSessionsToEnd());

    std::this_thread::sleep_for(30ms);
    const auto stopping = Clock::now();
    serverStop();
    EXPECT_LT(Clock::now() - stopping, 250ms);
    EXPECT_FALSE(serverIsRunning());
    // After the stop a connect to the port fails, so the listener socket is really closed, not
    // just ignored.
    EXPECT_LT(connectLoopback(port), 0) << "the closed listener still accepts";

    // Reopening succeeds although the earlier session left a connection in TIME_WAIT on this port.
    ASSERT_TRUE(serverOpen("127.0.0.1", port));
    serverStart();
    const int again = greetedClient(port);
    EXPECT_GE(again, 0);
    closeSocketQuietly(again);
    serverStop();
    EXPECT_TRUE(waitForSessionsToEnd());
    const auto lines = trace.lines();
    // Each successful open traces its host and port once, and each run traces one MainTaskStart
    // and one MainTaskEnd, so two runs give two of each.
    const std::string open = "Host=127.0.0.1,Prot=" + std::to_string(port);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), open), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MainTaskStart"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "MainTaskEnd"), 2);
}

// The session is accepted before serverStop, and it keeps relaying afterwards: the stop closes
// only the listener.
TEST(Lifecycle, SessionsAcceptedBeforeAStopFinishTheirMail) {
    ScriptedServer server(
        {serverSends("220 up\r\n"), serverExpects("HELO me\r\n"), serverSends("250 up\r\n"),
         serverExpects("MAIL FROM:<a@example.com>\r\n"), serverSends("250 ok\r\n"),
         serverExpects("QUIT\r\n"), serverSends("221 bye\r\n"), serverCloses()});
    setEntries({entryFor("example.com", server.port(), MethodNone)});
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    const int client = greetedClient(port);
    ASSERT_GE(client, 0);
    // The client sees the proxy's own "250 OK" to HELO, then the upstream's "250 ok" to MAIL FROM.
    // The upstream's greeting and its HELO reply are not passed on.
    sendText(client, "HELO me\r\n");
    EXPECT_EQ(readBytes(client, 8), "250 OK\r\n");
    serverStop();
    sendText(client, "MAIL FROM:<a@example.com>\r\n");
    EXPECT_EQ(readLine(client), "250 ok\r\n");
    sendText(client, "QUIT\r\n");
    bool closed = false;
    EXPECT_EQ(readUntilClosed(client, &closed), "221 bye\r\n");
    EXPECT_TRUE(closed);
    closeSocketQuietly(client);
    EXPECT_TRUE(server.finish());
    EXPECT_TRUE(server.mismatches().empty());
    EXPECT_TRUE(waitForSessionsToEnd());
}

// 200 client threads run at once against an upstream that needs PLAIN login. Each thread counts
// only a session whose every reply matched, so a refused connect or a wrong reply lowers the
// count.
TEST(Lifecycle, TwoHundredConcurrentSessionsEachDeliverTheirMail) {
    FaultUpstream sink("user", "secret");
    setEntries({entryFor("example.com", sink.port(), MethodPlain)});
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    constexpr int kSessions = 200;
    std::atomic<int> delivered{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int n = 0; n < kSessions; ++n) {
        clients.emplace_back([&, n] {
            const int client = greetedClient(port);
            if (client < 0) {
                return;
            }
            // The subject and body carry n, so each message is unique. After sorting,
            // adjacent_find proves that none arrived twice, and the size check proves that none
            // was lost.
            const std::string body =
                "Subject: " + std::to_string(n) + "\r\n\r\nmessage " + std::to_string(n) + "\r\n";
            sendText(client, "HELO me\r\n");
            bool ok = readLine(client, 20s) == "250 OK\r\n";
            sendText(client, "MAIL FROM:<" + std::to_string(n) + "@example.com>\r\n");
            ok = ok && readLine(client, 20s) == "250 2.1.0 sender ok\r\n";
            sendText(client, "RCPT TO:<x@example.org>\r\n");
            ok = ok && readLine(client, 20s) == "250 2.1.5 recipient ok\r\n";
            sendText(client, "DATA\r\n");
            ok = ok && readLine(client, 20s) == "354 end with <CRLF>.<CRLF>\r\n";
            // The final dot and QUIT go in one write, so two replies must follow in order.
            sendText(client, body + ".\r\nQUIT\r\n");
            ok = ok && readLine(client, 20s) == "250 2.0.0 queued\r\n";
            ok = ok && readLine(client, 20s) == "221 2.0.0 bye\r\n";
            closeSocketQuietly(client);
            if (ok) {
                ++delivered;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(delivered.load(), kSessions);
    EXPECT_LT(Clock::now() - start, 30s);
    serverStop();
    EXPECT_TRUE(waitForSessionsToEnd(10s));
    auto messages = sink.messages();
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(kSessions));
    EXPECT_EQ(std::adjacent_find(messages.begin(), messages.end()), messages.end());
}

// The soft descriptor limit becomes the current count plus 8, and /dev/null opens fill the rest,
// so the engine cannot accept. The connection still completes in the kernel's backlog, and the
// test checks that the engine neither burns CPU meanwhile nor drops the listener.
TEST(Lifecycle, RunningOutOfDescriptorsNeitherSpinsNorStopsTheListener) {
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // The client's socket exists before the descriptors run out; only the accept needs one.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::vector<int> fillers;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(countOpenDescriptors() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Opens until open fails, so no descriptor is left free below the tightened limit.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected =
        connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const long cpuBefore = cpuMillis();
    std::this_thread::sleep_for(600ms);
    const long cpuUsed = cpuMillis() - cpuBefore;
    // Descriptors and the limit are restored before the first ASSERT. Otherwise a failed assertion
    // would return early and leave the process unable to open files.
    for (const int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    // Over 600 ms of sleep, a loop retrying accept at once would use most of a core. Under 300 ms
    // of CPU means it backs off.
    EXPECT_LT(cpuUsed, 300) << "the accept loop spins while descriptors are out";
    EXPECT_TRUE(serverIsRunning());
    // Once descriptors are free again, the pending connection is accepted and greeted within 2 s.
    EXPECT_EQ(readBytes(client, 16, 2s), "220 SMTP Proxy\r\n");
    closeSocketQuietly(client);
    serverStop();
    EXPECT_TRUE(waitForSessionsToEnd());
}

// 1023 is the highest descriptor a standard 1024-entry fd_set can hold. The test runs sessions
// whose sockets all lie above it.
TEST(Lifecycle, DescriptorsAbove1023Work) {
    raiseDescriptorLimit();
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Skipped below 1200 because the fillers alone reach 1030 and the sessions need more.
    if (limit.rlim_cur < 1200) {
        GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
    }
    std::vector<int> fillers;
    // Opens /dev/null until the newest descriptor is at least 1030. Since open returns the lowest
    // free number, the later sockets land above 1023.
    while (fillers.empty() || fillers.back() < 1030) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    // A full scripted dialogue through a relay, run while the low descriptors are all taken.
    DialogueRow row;
    row.name = "a session on high descriptors";
    row.method = MethodNone;
    row.server = concat({{serverSends("220 up\r\n"), serverExpects("EHLO mx.example.com\r\n"),
                          serverSends("250 up\r\n")},
                         serverQuit()});
    row.client = {{"EHLO mx.example.com\r\n", "250 up\r\n"}, clientQuit()};
    runDialogue(row);
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    const int client = greetedClient(port);
    EXPECT_GT(client, 1023);
    closeSocketQuietly(client);
    serverStop();
    for (const int fd : fillers) {
        close(fd);
    }
    EXPECT_TRUE(waitForSessionsToEnd());
}

// A client that pipelines behind a refused command must read the whole reply and then an
// orderly end of stream, not a reset; one that stays silent is closed with "421 Timeout".
TEST(Lifecycle, EndingRepliesArriveWholeAndSilentClientsTimeOut) {
    const int port = startEngineOnFreePort();
    ASSERT_GT(port, 0);
    const int client = greetedClient(port);
    ASSERT_GE(client, 0);
    // Four commands in one write. The client must get the whole refusal and then recv returning 0,
    // an orderly end of stream, not a failure from a reset.
    ASSERT_TRUE(sendText(client, "NOOP\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n"));
    EXPECT_EQ(readBytes(client, 27), "550 Service not available\r\n");
    char byte = 0;
    errno = 0;
    EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "reset instead of an end of stream: " << errno;
    closeSocketQuietly(client);

    // Deadlines are changed for this test only and put back before the stop, so later tests see
    // the saved values.
    const EngineDeadlines saved = engineDeadlines();
    EngineDeadlines shortIdle = saved;
    shortIdle.clientIdleMillis = 300;
    setEngineDeadlines(shortIdle);
    // With a 300 ms idle limit, a client that sends nothing gets "421 Timeout" and a close well
    // within the 3 s read.
    const int silent = greetedClient(port);
    ASSERT_GE(silent, 0);
    bool closed = false;
    EXPECT_EQ(readUntilClosed(silent, &closed, 3s), "421 Timeout\r\n");
    EXPECT_TRUE(closed);
    closeSocketQuietly(silent);

    // A client that keeps talking must still give its slot back: past 50 greeting lines, and
    // once its session's time is up.
    std::string lines;
    std::string replies;
    // 51 RSETs sent at once: the first 50 get "250 OK" and the 51st gets "421 Timeout" with the
    // close.
    for (int i = 0; i < 51; ++i) {
        lines += "RSET\r\n";
        replies += i < 50 ? "250 OK\r\n" : "421 Timeout\r\n";
    }
    shortIdle.sessionMillis = 600;
    setEngineDeadlines(shortIdle);
    // Slowly means 10 RSETs 100 ms apart, about 1 s in all. No gap reaches the 300 ms idle limit,
    // so only the 600 ms session limit can end it, after a last "250 OK".
    for (const bool slowly : {false, true}) {
        const int chatty = greetedClient(port);
        ASSERT_GE(chatty, 0);
        for (int i = 0; i < (slowly ? 10 : 1); ++i) {
            sendText(chatty, slowly ? "RSET\r\n" : lines);
            std::this_thread::sleep_for(slowly ? 100ms : 0ms);
        }
        const std::string got = readUntilClosed(chatty, &closed, 3s);
        EXPECT_TRUE(slowly ? got.ends_with("250 OK\r\n421 Timeout\r\n") : got == replies) << got;
        closeSocketQuietly(chatty);
    }
    setEngineDeadlines(saved);
    serverStop();
    EXPECT_TRUE(waitForSessionsToEnd());
}

// Many mail clients resolve "localhost" to ::1 first.
TEST(Lifecycle, TheDefaultLoopbackAddressIsServedOnIpv6Too) {
    const int port = freePort();
    for (const char* address : {"127.0.0.1", "::1"}) {
        ASSERT_TRUE(serverOpen(address, port)) << address;
        serverStart();
        const int client = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(static_cast<std::uint16_t>(port));
        target.sin6_addr = in6addr_loopback;
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target), 0)
            << address;
        EXPECT_EQ(readBytes(client, 16), "220 SMTP Proxy\r\n") << address;
        closeSocketQuietly(client);
        serverStop();
    }
    EXPECT_TRUE(waitForSessionsToEnd());
}

} // namespace
