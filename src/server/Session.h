// One mail client's session (Session.cpp): the sub task's thread up to the hand-over to the
// relay loop.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include "config/Proxydata.h"
#include "server/SocketTask.h"

// The class of a mail client's line before the hand-over.
enum CommandKind : int {
    CommandFailed = -1,
    CommandHelo = 0,
    CommandEhlo = 1,
    CommandMailFrom = 2,
    CommandRset = 3,
    CommandQuit = 4,
    CommandStartTls = 5,
    CommandOther = 10,
};

// Starts a sub task on an accepted client socket; on failure closes the socket, gives false.
// `peer` is the client's address (none: taken from the socket); `implicitTls` when the socket
// came in on the TLS port.
bool startSubTask(int socket, const sockaddr_storage* peer = nullptr, bool implicitTls = false);
// The sub task's thread body: serves the client up to the hand-over, which gives `task` to the
// relay loop; otherwise ends the session itself.
void subTaskMain(std::unique_ptr<SocketTask> task);
// The end of a session: traces "sub task end", closes the upstream (close_notify over TLS) and
// the mail client's socket (after its last reply, unless the session was relayed), destroys
// `task` and stops counting it. Called by the sub task, or by the relay loop for a relay.
void endSubTask(std::unique_ptr<SocketTask> task, bool relayed);
// Called by the main task after each idle period: once the sessions of a burst have all ended,
// gives their heap memory back to the system.
void releaseIdleMemory();
// Whether a trim waits for idle periods; the main task waits in periods only then, and
// otherwise without a timeout, so that an idle proxy costs no wake-ups.
bool idleMemoryPending();
// Makes every thread of the process allocate from one heap arena; called once, before the
// first session.
void shareOneHeapArena();
// Reads one client line and classifies it.
int getCommand(SocketTask& task, char* buffer, std::size_t size);
// How findEntry matches an entry's Domain against a client's line.
enum EntryMatch : int {
    MatchEhloTail = 0,       // EHLO line: the first entry whose Domain ends the line
    MatchMailFromDomain = 1, // MAIL FROM line: the entry that fits the sender best (SenderMatch.h)
};
// The entry that `mode` finds for `line`. Gives 0 with `entry` filled, or -1.
int findEntry(ProxyData& entry, const char* line, EntryMatch mode);
