// Lines on a task's sockets (LineIo.cpp): one line in, one line or a fixed reply out.
#pragma once

#include <cstddef>
#include <string>

#include "server/SocketTask.h"

// The fixed replies with which the proxy ends a mail client's dialogue.
enum ErrorReply : int {
    ErrorServiceNotAvailable = 0, // "550 Service not available"
    ErrorDomainName = 1,          // "550 domain name error"
    // "421 Can not be connected to SMTP server": the upstream could not be reached or secured;
    // temporary, so a mail client or MTA retries instead of bouncing the mail.
    ErrorCannotConnect = 2,
    // "421 Service not available": the login was refused with 4xx or its reply did not come.
    ErrorServiceTemporarily = 3,
};

// Sends `text`; a final LF leaves as CR LF, in the same send. Traced as "send:%s" when `trace`.
void sendLine(int socket, const char* text, bool trace);
// The bytes sendLine sends for `text` (a final LF as CR LF), traced as "send:%s" when `trace`;
// for a TLS side, which sends them itself. The caller wipes them when they hold a secret.
std::string lineWire(const char* text, bool trace);
// Sends a reply of several LF-ended lines in one piece, each line leaving as CR LF and traced
// as "send:%s".
void sendReply(int socket, const std::string& lines);
// The bytes sendReply sends for `lines` (each line traced as "send:%s").
std::string replyWire(const std::string& lines);
// Sends the fixed reply `reply` (a value outside the enumerators gives "500 error"), CR LF ended.
void sendError(int socket, ErrorReply reply);
// The bytes sendError sends for `reply`.
const char* errorReplyText(ErrorReply reply);
// Reads one line from `socket` (the task's client or server socket) into `buffer`, without CR
// and LF, never taking a byte past the LF. Gives 0, or -1 when the task has stopped (the peer
// closed, waiting failed, the line did not fit in `size` - 1 bytes, or a server line did not
// come within the reply deadline).
int getLine(SocketTask& task, int socket, char* buffer, std::size_t size);
