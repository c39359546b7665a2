// Holds every packet that netfilter queues to it for a fixed time, then lets it go: a far
// upstream on loopback, for a kernel without netem. Packets leave in the order they came, each
// `--millis` after its arrival. Runs until SIGTERM or SIGINT.
//
// Usage: bench_nfq_delay [--queue N] [--millis M]
// Inside a private network namespace, with for example
//   iptables -t mangle -A PREROUTING -d 127.0.0.2 -j NFQUEUE --queue-num N
//   iptables -t mangle -A PREROUTING -s 127.0.0.2 -j NFQUEUE --queue-num N
// every packet to and from 127.0.0.2 is held once: a round trip of 2 x M ms.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <linux/netfilter.h>
#include <poll.h>

#include <libnetfilter_queue/libnetfilter_queue.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    std::uint32_t id;
    Clock::time_point due;
};

std::deque<Held> gHeld;
std::chrono::milliseconds gDelay{25};
volatile std::sig_atomic_t gStop = 0;

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void*) {
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header != nullptr) {
        gHeld.push_back({ntohl(header->packet_id), Clock::now() + gDelay});
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int queue = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--queue") == 0) {
            queue = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--millis") == 0) {
            gDelay = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        }
    }
    std::signal(SIGTERM, [](int) { gStop = 1; });
    std::signal(SIGINT, [](int) { gStop = 1; });
    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::perror("nfq_open");
        return 1;
    }
    nfq_q_handle* queueHandle =
        nfq_create_queue(handle, static_cast<std::uint16_t>(queue), onPacket, nullptr);
    if (queueHandle == nullptr || nfq_set_mode(queueHandle, NFQNL_COPY_META, 0) < 0) {
        std::perror("nfq_create_queue");
        return 1;
    }
    nfq_set_queue_maxlen(queueHandle, 65536);
    const int fd = nfq_fd(handle);
    std::printf("queue %d, %lld ms\n", queue, static_cast<long long>(gDelay.count()));
    std::fflush(stdout);
    static char buffer[65536];
    while (gStop == 0) {
        // Everything due leaves first; then wait for a packet or the next due time.
        const Clock::time_point now = Clock::now();
        while (!gHeld.empty() && gHeld.front().due <= now) {
            nfq_set_verdict(queueHandle, gHeld.front().id, NF_ACCEPT, 0, nullptr);
            gHeld.pop_front();
        }
        int wait = 100;
        if (!gHeld.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(gHeld.front().due - now);
            wait = static_cast<int>((left.count() + 999) / 1000);
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, wait);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready > 0) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                nfq_handle_packet(handle, buffer, static_cast<int>(got));
            }
        }
    }
    for (const Held& held : gHeld) {
        nfq_set_verdict(queueHandle, held.id, NF_ACCEPT, 0, nullptr);
    }
    nfq_destroy_queue(queueHandle);
    nfq_close(handle);
    return 0;
}
