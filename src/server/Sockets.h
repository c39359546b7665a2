// Plain sockets (Sockets.cpp, Listener.cpp): name lookup, waiting, the listening socket, the
// upstream connection and whole sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// IPv4 address in network order of a dotted address or a host name; kNoAddress when neither.
inline constexpr std::uint32_t kNoAddress = 0xFFFFFFFFu;
std::uint32_t resolveAddress(const char* host);
// 0 when the socket is readable, 1 when `millis` ran out, -1 when waiting failed.
int waitReadable(int socket, int millis);
// Bound listening socket (backlog SOMAXCONN) on an IPv4 address or name, or an IPv6 literal;
// or -1 with errno from the failed step.
int openListenSocket(const char* host, std::int32_t port);
// Socket connected to the upstream server (TCP_NODELAY and keepalive set, blocking), or -1
// after the traces, with `failure` (when given) telling why in words for the user. Tries every
// address of the name, IPv4 or IPv6, in turn, all within the connect deadline.
int connectServer(const char* host, std::int32_t port, std::string* failure = nullptr);
// Sends all `length` bytes; gives `length`, or -1 when the peer is gone.
long sendAll(int socket, const char* bytes, std::size_t length);
// Turns off the send delay that would hold back short pieces until the peer's ACK.
void setNoDelay(int socket);
// TCP keepalive (Limits.h periods): a relay's peer that vanished without a word is noticed.
void setKeepAlive(int socket);
