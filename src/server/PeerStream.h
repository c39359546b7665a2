// The upstream stream (PeerStream.cpp): the task's upstream socket, through TLS once it is set
// up.
#pragma once

#include <cstddef>

#include "server/SocketTask.h"

// peerReceive's result when nothing can be read without waiting for peerWaitEvents.
inline constexpr long kNothingYet = -2;
// Reads (with `peek`: looks at) what the upstream sent: a count > 0, 0 when it closed, -1 when
// reading failed, or kNothingYet.
long peerReceive(SocketTask& task, char* into, std::size_t length, bool peek);
// One receive from `socket`, or through `tls` when it is set; results as peerReceive's. A TLS
// failure is traced as "<failureTrace>: <error>". Both sides of a session read through it.
long receiveThrough(int socket, TlsLink* tls, char* into, std::size_t length, bool peek,
                    const char* failureTrace);
// The poll events after which peerReceive can make progress (TLS may need to write first).
short peerWaitEvents(const SocketTask& task);
// True while bytes wait inside the TLS layer, where polling the socket would not show them.
bool peerHasBuffered(const SocketTask& task);
// Sends all bytes upstream; waits while the socket is full until the task stops or
// `deadlineMillis` runs out (negative: no deadline). Gives `length`, or -1.
long peerSend(SocketTask& task, const char* bytes, std::size_t length, int deadlineMillis);
// sendLine towards the upstream server: a final LF leaves as CR LF, in one piece.
void sendServerLine(SocketTask& task, const char* text, bool trace);
// Ends the upstream side: close_notify over TLS, then the socket is closed.
void closePeer(SocketTask& task);
