// Session slots per client. Every accepted connection takes a slot before its session starts
// and gives it back when the session ends, relayed or not. Slots are counted per client, so that
// another local user, or one remote host, holding idle connections cannot starve the desktop
// user's own mail client: the user the program runs as always gets a slot (up to the engine's
// overall ceiling of its own); every other user of this machine, and every remote address, gets
// at most limits::kSlotsPerClient at once, and all of them together at most limits::kMaxSessions.
//
// Threads: take and release may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unordered_map>

// The user that owns the other end of a connected socket on this machine: for TCP from a
// loopback address (or from the socket's own address) the kernel's socket table (sock_diag)
// tells; for a local stream socket its peer credentials.
// Nothing when the peer is not on this machine or cannot be found (it may have gone already).
std::optional<uid_t> localPeerUid(int socket);

class ClientSlots {
  public:
    // The client of `socket`, as slots count it: "own" for the program's own user, "uid:N" for
    // another local user, "addr:..." for a remote host (an IPv6 host by its /64 network).
    static std::string clientOf(int socket);

    // Takes a slot for `client`; false when that client (or all other clients together) holds
    // as many as it may.
    bool take(const std::string& client);
    void release(const std::string& client);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, int> held_;
    int others_ = 0; // slots held by clients other than the own user
};

ClientSlots& clientSlots();
