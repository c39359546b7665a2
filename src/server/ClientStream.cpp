/*
 * Sends to and receives from a session's mail client: over TLS while the task holds a client TLS
 * link, and through the plain socket helpers otherwise. Each function checks task.ClientTls when
 * it is called, so a link set by a handshake or cleared by endClientTls changes all later traffic
 * at once.
 */
#include "server/ClientStream.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "Limits.h"
#include "diag/Proginit.h"
#include "server/Engine.h"
#include "server/LineIo.h"
#include "server/PeerStream.h"
#include "server/SocketTask.h"
#include "server/SocketUtil.h"
#include "server/Sockets.h"

long clientReceive(SocketTask& task, char* into, std::size_t length, bool peek) {
    return receiveThrough(task.Socket, task.ClientTls.get(), into, length, peek,
                          "Client TLS read error");
}

// Bytes the TLS link holds already decrypted never show as readable on the socket; without TLS
// there are none.
bool clientHasBuffered(const SocketTask& task) {
    return task.ClientTls && task.ClientTls->hasBuffered();
}

long clientSend(SocketTask& task, const char* bytes, std::size_t length) {
    if (!task.ClientTls) {
        return sendAll(task.Socket, bytes, length);
    }
    // One deadline covers the whole write, however many partial writes and waits it takes.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(engineDeadlines().replyMillis);
    std::size_t sent = 0;
    while (sent < length) {
        std::size_t done = 0;
        const TlsIo result = task.ClientTls->write(bytes + sent, length - sent, done);
        if (result == TlsIo::Done) {
            sent += done;
            continue;
        }
        if ((result != TlsIo::WantRead && result != TlsIo::WantWrite) ||
            std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // TLS may have to read before it can write, so the wait is for whichever direction the
        // link asked for; a poll timeout or EINTR loops back to retry and to check the deadline
        // again.
        pollfd entry{task.Socket, static_cast<short>(result == TlsIo::WantRead ? POLLIN : POLLOUT),
                     0};
        if (poll(&entry, 1, limits::kPollMillis) < 0 && errno != EINTR) {
            return -1;
        }
    }
    // Success reports the full length; a partial count is never returned.
    return static_cast<long>(length);
}

void sendClientLine(SocketTask& task, const char* text, bool trace) {
    if (!task.ClientTls) {
        sendLine(task.Socket, text, trace);
        return;
    }
    std::string wire = lineWire(text, trace);
    // A broken connection is noticed by the next read.
    clientSend(task, wire.data(), wire.size());
}

void sendClientReply(SocketTask& task, const std::string& lines) {
    if (!task.ClientTls) {
        sendReply(task.Socket, lines);
        return;
    }
    const std::string wire = replyWire(lines);
    clientSend(task, wire.data(), wire.size());
}

void sendClientError(SocketTask& task, ErrorReply reply) {
    if (!task.ClientTls) {
        sendError(task.Socket, reply);
        return;
    }
    const char* text = errorReplyText(reply);
    clientSend(task, text, std::strlen(text));
}

void endClientTls(SocketTask& task) {
    if (task.ClientTls) {
        task.ClientTls->shutdown();
        task.ClientTls.reset();
    }
}
