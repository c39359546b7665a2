// The record of one socket worker thread (the listener's, or one session's), and why a
// session's upstream part failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "server/Tls.h"

struct EngineServices;

// Why the upstream part of a session failed; chooses the reply the mail client gets.
enum class UpstreamFailure {
    None,
    Unreachable, // connecting failed, or the server's first lines could not be read
    Insecure,    // TLS could not be set up, or the server's certificate was not accepted
    Temporary,   // the login was refused with 4xx, or its reply did not come (in time)
    Permanent,   // the login was refused with 5xx or another unexpected reply
};

// The record of one socket worker thread. The main task has one static record; each sub task
// has one on the heap, made by startSubTask and destroyed by endSubTask: on the sub task's thread,
// or on the relay loop once a relayed session ends.
struct SocketTask {
    int Socket = -1;     // main task: the listening socket; sub task: the mail client's socket
    int PeerSocket = -1; // sub task: the upstream server's socket, -1 until connected
    // Listener-alive signal ("the thread handle is set"): set before the thread starts, cleared
    // by the thread as its very last act on shared state (release), polled by serverStop
    // (acquire), so the listening socket is closed before a new open may bind the port.
    std::atomic<bool> ThreadAlive{false};
    std::uint32_t ThreadId = 0; // the thread's system id; traces print it in hexadecimal
    // Run flag: stored true (release) before the thread starts, so the thread's first read
    // (acquire) sees it; cleared by whoever stops the task.
    std::atomic<bool> Running{true};
    // Sub task: TLS over PeerSocket once the entry's security is set up; the upstream's bytes
    // then go through it (PeerStream.cpp).
    std::unique_ptr<TlsLink> PeerTls;
    // Sub task: the mail client's address; TLS towards it once set up, its bytes then going
    // through it (ClientStream.h); whether TLS starts with the first byte (the TLS port).
    sockaddr_storage ClientAddress{};
    std::unique_ptr<TlsLink> ClientTls;
    bool ImplicitTls = false;
    // Set before reading a client line that holds a credential: its trace is masked.
    bool SecretClientLine = false;
    // Sub task: the services of the engine that started it; null for a task made by hand.
    EngineServices* Services = nullptr;
    // Sub task: why its upstream part failed, and the server's reply line or the error text.
    UpstreamFailure Failure = UpstreamFailure::None;
    std::string FailureText;
    // Sub task: the mail client sent no line within the idle deadline, or its session's time
    // before the hand-over ran out.
    bool ClientTimedOut = false;
    // Sub task: when its dialogue before the hand-over must have ended (none for a task made by
    // hand), and the client whose session slot it holds (ClientSlots).
    std::chrono::steady_clock::time_point ClientDeadline =
        std::chrono::steady_clock::time_point::max();
    std::string SlotClient;
    // Connection test only: every line exchanged with the upstream as the user may see it
    // (credentials as "***"); empty in sessions.
    std::function<void(bool sent, const std::string& line)> Transcript;
    // Set by the login before it sends a credential, so that the transcript masks it.
    bool MaskNextSend = false;
    // The login sent the password with LOGIN or PLAIN over a connection without TLS.
    bool PasswordInClear = false;
    // Sub task: the extensions the upstream listed in its last EHLO reply (after TLS), one
    // keyword with its parameters each, as sent; the mail client is offered those it can use.
    std::vector<std::string> UpstreamExtensions;
    // Sub task: a line to send right behind the login command when the upstream pipelines and
    // the login completes in one exchange (the client's MAIL FROM); set once it went out.
    std::string PipelinedLine;
    bool PipelinedSent = false;

    bool running() const { return Running.load(std::memory_order_acquire); }
    void stop() { Running.store(false, std::memory_order_release); }
    // Records the first reason only: later failures are consequences of it.
    void fail(UpstreamFailure why, std::string text) {
        if (Failure == UpstreamFailure::None) {
            Failure = why;
            FailureText = std::move(text);
        }
        stop();
    }
};
