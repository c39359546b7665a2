// The log window's reader of the trace: once installed (at start-up), the diagnostic channel
// hands every line to this buffer whatever DebugWrite says, so the window opened after a
// failure still shows what led to it. The last few thousand lines are kept, each with the time
// it was traced.
//
// The tap runs on whichever thread traces, under the channel's lock: it only copies the line
// into a mutex-protected buffer (no Qt, no tracing). Since, Clear, Install and Remove belong to
// the user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class TraceTap {
  public:
    struct Line {
        std::uint64_t number; // counts from 1 since start
        std::time_t when;
        std::string text;
    };

    // Keeps the last `maxLines` lines; older ones are dropped.
    explicit TraceTap(std::size_t maxLines);
    ~TraceTap();
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    void Install();
    // Once it returns, no line reaches this buffer any more.
    void Remove();
    bool Installed() const { return installed_; }
    // The kept lines numbered above `after`, oldest first (0: all of them).
    std::vector<Line> Since(std::uint64_t after);
    // Drops every kept line.
    void Clear();

  private:
    static void Receive(void* context, const char* line, std::size_t length);

    const std::size_t maxLines_;
    bool installed_ = false;
    std::mutex mutex_;
    std::deque<Line> lines_;
    std::uint64_t count_ = 0;
};
