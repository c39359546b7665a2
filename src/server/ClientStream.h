// The mail client's side of a session as one byte stream: the plain socket, or TLS over it once
// STARTTLS or the TLS port has set it up. The dialogue's replies, the line reader and the relay
// go through here, so plain and TLS clients behave alike.
#pragma once

#include <cstddef>
#include <string>

#include "server/LineIo.h"

// Reads (with `peek`: looks at) what the client sent: a count > 0, 0 when it closed, -1 when
// reading failed, or kNothingYet (PeerStream.h) when nothing can be read without waiting.
long clientReceive(SocketTask& task, char* into, std::size_t length, bool peek);
// True while bytes wait inside the TLS layer, where polling the socket would not show them.
bool clientHasBuffered(const SocketTask& task);
// Sends all bytes to the client within the reply deadline; gives `length`, or -1.
long clientSend(SocketTask& task, const char* bytes, std::size_t length);
// sendLine towards the client: a final LF leaves as CR LF; traced as "send:%s" when `trace`.
void sendClientLine(SocketTask& task, const char* text, bool trace);
// sendReply towards the client: a reply of one or more LF-ended lines, each leaving as CR LF.
void sendClientReply(SocketTask& task, const std::string& lines);
// sendError towards the client.
void sendClientError(SocketTask& task, ErrorReply reply);
// Ends TLS towards the client (close_notify), leaving the socket open for its close.
void endClientTls(SocketTask& task);
