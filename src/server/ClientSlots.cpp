/*
 * Decides which client a connection belongs to, and counts the session slots each client holds.
 * clientOf first asks localPeerUid for the user that owns the other end on this machine. For a
 * local stream socket that comes from its peer credentials; for TCP it comes from the kernel's
 * socket table, asked over sock_diag netlink or else read from /proc/net/tcp or tcp6. Other
 * connections are keyed by remote address, an IPv6 host by its /64. take and release adjust the
 * per-client counts and the total of non-own clients under one mutex; each successful take needs
 * one release with the same key.
 */
#include "server/ClientSlots.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "Limits.h"
#include "server/SocketUtil.h"

namespace {

// The key for the user the program runs as; take exempts it from the per-client limit and from the
// others_ total.
constexpr const char* kOwnClient = "own";

bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        // Only the top byte decides: any 127.x.y.z is loopback.
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        // An IPv4 loopback client that reaches an IPv6 socket shows as ::ffff:127.x.y.z, and byte
        // 12 is the first IPv4 byte.
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127);
    }
    return false;
}

bool sameHost(const sockaddr_storage& one, const sockaddr_storage& other) {
    if (one.ss_family == AF_INET) {
        // Compares addresses only, never ports; for AF_INET the caller has already made sure both
        // sides share the family.
        return reinterpret_cast<const sockaddr_in&>(one).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(other).sin_addr.s_addr;
    }
    return one.ss_family == AF_INET6 &&
           IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6&>(one).sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(other).sin6_addr);
}

// An address as /proc/net/tcp and tcp6 print it: the address's bytes in 32-bit words of host
// order, each as 8 hex digits, then the port.
std::string procAddress(const sockaddr_storage& address) {
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        bytes = reinterpret_cast<const unsigned char*>(&v4.sin_addr);
        length = 4;
        port = ntohs(v4.sin_port);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        bytes = v6.sin6_addr.s6_addr;
        length = 16;
        port = ntohs(v6.sin6_port);
    }
    std::string text;
    char word[16];
    for (std::size_t i = 0; i < length; i += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", value);
        text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", port);
    return text + word;
}

// Where the kernel's socket table cannot be asked (no inet_diag), its text form tells the same.
std::optional<uid_t> localTcpOwnerFromProc(const sockaddr_storage& local,
                                           const sockaddr_storage& peer) {
    // tcp6 is read for any peer that is not AF_INET, which covers IPv4-mapped peers on an IPv6
    // socket.
    std::FILE* table =
        std::fopen(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (table == nullptr) {
        return std::nullopt;
    }
    // The row wanted is the peer's own socket: its local column holds our peer and its remote
    // column our local end.
    const std::string wantedLocal = procAddress(peer);
    const std::string wantedRemote = procAddress(local);
    std::optional<uid_t> owner;
    char line[512];
    char ownEnd[64];
    char otherEnd[64];
    unsigned long uid = 0;
    while (!owner && std::fgets(line, sizeof line, table) != nullptr) {
        // The format skips the slot number, reads the local and remote columns, skips the state,
        // queue, timer and retransmit fields, and takes the uid; the header line fails at the uid
        // field and is passed over.
        if (std::sscanf(line, " %*s %63s %63s %*s %*s %*s %*s %lu", ownEnd, otherEnd, &uid) == 3 &&
            wantedLocal == ownEnd && wantedRemote == otherEnd) {
            owner = static_cast<uid_t>(uid);
        }
    }
    std::fclose(table);
    return owner;
}

// Fills the socket-table key of the peer's own socket: its local end is our peer's address,
// its remote end our local address.
void fillPeerId(inet_diag_sockid& id, const sockaddr_storage& local, const sockaddr_storage& peer) {
    // No cookie is known for the peer's socket, so the kernel matches by addresses and ports
    // alone.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in&>(local);
        // Ports and addresses are copied as the sockaddr holds them, in network byte order, which
        // is the order the socket-table key uses.
        id.idiag_sport = from.sin_port;
        id.idiag_dport = to.sin_port;
        std::memcpy(id.idiag_src, &from.sin_addr, sizeof from.sin_addr);
        std::memcpy(id.idiag_dst, &to.sin_addr, sizeof to.sin_addr);
    } else {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in6&>(local);
        id.idiag_sport = from.sin6_port;
        id.idiag_dport = to.sin6_port;
        std::memcpy(id.idiag_src, &from.sin6_addr, sizeof from.sin6_addr);
        std::memcpy(id.idiag_dst, &to.sin6_addr, sizeof to.sin6_addr);
    }
}

std::optional<uid_t> localTcpOwner(const sockaddr_storage& local, const sockaddr_storage& peer) {
    const int query = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (query < 0) {
        return localTcpOwnerFromProc(local, peer);
    }
    // The kernel answers at once; the bound only keeps a broken netlink from holding accepts.
    timeval wait{1, 0};
    setsockopt(query, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are requested, so the connection is found whatever state it is in.
    message.request.idiag_states = ~0u;
    fillPeerId(message.request.id, local, peer);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (sendto(query, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
        // The buffer is aligned for nlmsghdr so that the reply's header can be read in place.
        alignas(nlmsghdr) char answer[4096];
        ssize_t got;
        // Only one datagram is read; a signal that interrupts recv does not lose the answer.
        do {
            got = recv(query, answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
        const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
        // Only a full, well-formed socket-diag message large enough for inet_diag_msg is used; an
        // error message or a short reply leaves owner empty.
        if (got > 0 && NLMSG_OK(reply, static_cast<unsigned>(got)) &&
            reply->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
            // Only the socket asked for: never a listener that happened to match.
            if (found->id.idiag_sport == message.request.id.idiag_sport &&
                found->id.idiag_dport == message.request.id.idiag_dport) {
                owner = found->idiag_uid;
            }
        }
    }
    closeSocket(query);
    // Not found: the kernel may lack inet_diag (it then says ENOENT too), or the client left.
    return owner ? owner : localTcpOwnerFromProc(local, peer);
}

std::string remoteClient(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        // One host has a whole /64 to choose addresses from.
        in6_addr network = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        // Example: 2001:db8:1:2:aaaa::5 gives "addr:2001:db8:1:2::". A family other than IPv4 or
        // IPv6 gives just "addr:".
        std::memset(network.s6_addr + 8, 0, 8);
        inet_ntop(AF_INET6, &network, text, sizeof text);
    }
    return std::string("addr:") + text;
}

} // namespace

std::optional<uid_t> localPeerUid(int socket) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    // A local stream socket's peer credentials name its user directly, with no table lookup.
    if (peer.ss_family == AF_UNIX) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
            return std::nullopt;
        }
        return credentials.uid;
    }
    // A client that comes from the listener's own address is on this machine too (a listener
    // on a LAN address that a local mail client reaches there).
    if (peer.ss_family != local.ss_family || (!isLoopback(peer) && !sameHost(peer, local))) {
        return std::nullopt;
    }
    return localTcpOwner(local, peer);
}

std::string ClientSlots::clientOf(int socket) {
    if (const std::optional<uid_t> owner = localPeerUid(socket)) {
        // A peer run as the program's effective user counts as "own"; any other local user is
        // keyed by number, such as "uid:1001".
        return *owner == geteuid() ? kOwnClient : "uid:" + std::to_string(*owner);
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        // A peer that left between accept and this call is keyed "gone" and shares one count with
        // other such connections.
        return "gone";
    }
    // A loopback client whose owner the socket table did not give counts as one stranger.
    return isLoopback(peer) ? std::string("uid:unknown") : remoteClient(peer);
}

bool ClientSlots::take(const std::string& client) {
    std::lock_guard lock(mutex_);
    // operator[] creates a zero count for a new client, so the refusing branch below erases it
    // again and refused clients leave no entries behind.
    int& count = held_[client];
    const bool own = client == kOwnClient;
    // The own user is limited only by kMaxSessions, counted on its own; any other client needs
    // room both in its own count and in the shared others_ total.
    const bool granted = own ? count < limits::kMaxSessions
                             : count < limits::kSlotsPerClient && others_ < limits::kMaxSessions;
    if (granted) {
        ++count;
        others_ += own ? 0 : 1;
    } else if (count == 0) {
        held_.erase(client);
    }
    return granted;
}

void ClientSlots::release(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto found = held_.find(client);
    // A release for a client with no entry does nothing, so an unmatched release cannot push the
    // counts below zero.
    if (found == held_.end()) {
        return;
    }
    others_ -= client == kOwnClient ? 0 : 1;
    // The entry is removed when its count reaches zero, so the map holds only clients that hold
    // slots.
    if (--found->second <= 0) {
        held_.erase(found);
    }
}

ClientSlots& clientSlots() {
    // Never destroyed: a session that releases its slot while static objects are being destroyed
    // still finds a live object.
    static ClientSlots* slots = new ClientSlots; // sessions may end as the process exits
    return *slots;
}
