// The upstream login: the entry's security (StartTls.cpp), then EHLO and the login with the
// entry's method (UpstreamAuth.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/Proxydata.h"
#include "server/SocketTask.h"

// Sets up the entry's security on the connected upstream socket: nothing for SecurityNone, the
// handshake for SecurityTls, and for SecurityStartTls the greeting, EHLO `word`, STARTTLS and the
// handshake. `greetingRead` tells whether the server's greeting has been taken (after STARTTLS
// the dialogue goes on as if it had just been read). Gives 0, or -1 with the task stopped and
// its failure recorded; nothing but the exchange itself has then been sent upstream.
int secureUpstream(const ProxyData& entry, SocketTask& task, char* line, std::size_t size,
                   const char* word, bool& greetingRead);

// Greets the upstream server with EHLO and logs in with the entry's method. `line` holds the
// client's greeting line on entry. With `greetingRead` the server's greeting has already been
// taken (STARTTLS) and EHLO goes out at once. Gives 0 when logged in, -1 when the task has
// stopped, its failure recorded.
int authServer(const ProxyData& entry, SocketTask& task, char* line, std::size_t size,
               bool greetingRead = false);
// Reads the rest of a multi-line reply whose first line is in `line`; leaves its last line
// there. With `method` given, chooses the login method from the reply's AUTH line (under TLS
// PLAIN first, else CRAM-MD5 first). With `extensions` given, appends the text of every line
// after the first (the server's extensions, without the reply code).
int skipContinuation(SocketTask& task, int serverSocket, char* line, std::size_t size,
                     std::int32_t* method, std::vector<std::string>* extensions = nullptr);
