// The engine's entry points: the listener (the main task), the session count, the upstream
// deadlines and the services that every session shares. Called by one controlling thread (the
// user interface, or a test); see Server.h for the engine's threads.
#pragma once

#include <cstdint>

#include "server/EngineEvents.h"
#include "server/GrantKeeper.h"
#include "server/OAuthTokens.h"
#include "server/RelayLoop.h"
#include "server/Tls.h"

// Opens the listening socket on `address` (dotted IPv4, IPv6 literal or host name) and `port`
// (1..65535); with "127.0.0.1" or "localhost" also on ::1 where the machine allows it. Gives
// false (errno telling why, where the system said) when the address does not resolve, the port
// is out of range or cannot be bound.
// A listener that still runs is stopped first; a socket opened but never started is closed.
bool serverOpen(const char* address, std::int32_t port);
// Starts the main task (the accept loop) on the opened socket; true when it runs (also when it
// already ran). False when no listening socket is open, or when its thread cannot be made: the
// listening socket is then closed, so a later open of the same port can succeed, and errno says
// why.
bool serverStart();
// Stops the main task and returns once it has ended (at once when none runs). Sessions that
// were accepted before go on to their natural end.
void serverStop();
// Wakes the main task from its wait (a stop, or a trim that came due); any thread.
void wakeListener();
// True while the main task's thread is alive.
bool serverIsRunning();

// Raises the soft limit on open descriptors to the hard limit (each session holds two
// sockets). serverOpen calls it once per process; calling it again is harmless.
void raiseDescriptorLimit();

// Number of sessions that have not yet ended, relayed ones included (for the session cap, tests
// and diagnostics: no one waits for sub tasks).
int activeSubTasks();

// Deadlines of the upstream side, in milliseconds. A session that runs out of time ends like one
// whose upstream failed. Defaults from Limits.h; tests shorten them.
struct EngineDeadlines {
    int connectMillis;
    int handshakeMillis;
    int replyMillis;      // each upstream reply before the relay
    int clientIdleMillis; // a mail client that sends nothing before the hand-over
    int sessionMillis;    // the whole dialogue of a session before the hand-over
    int relayIdleMillis;  // a relay through which no byte passes
};
EngineDeadlines engineDeadlines();
void setEngineDeadlines(const EngineDeadlines& deadlines);

// Services that sessions share, owned by the engine for the life of the process and handed to
// every session it starts.
struct EngineServices {
    TlsContexts tls;
    EngineEvents events;
    OAuthTokens tokens{events};
    GrantKeeper grants{tokens}; // started with the first listener
    RelayLoop relays;
};
EngineServices& engineServices();
