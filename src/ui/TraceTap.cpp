/*
 * Collects trace lines from the diagnostic channel. Install registers the static Receive with this
 * object as its context. Receive stores a numbered, timestamped copy of each line under the mutex,
 * and Since copies out everything newer than a given number.
 */
#include "TraceTap.h"

#include <algorithm>

#include "diag/Proginit.h"

TraceTap::TraceTap(std::size_t maxLines) : maxLines_(maxLines) {}

TraceTap::~TraceTap() {
    Remove();
}

void TraceTap::Install() {
    DebugSetTap(&TraceTap::Receive, this);
    installed_ = true;
}

void TraceTap::Remove() {
    if (installed_) {
        DebugSetTap(nullptr, nullptr);
        installed_ = false;
    }
}

std::vector<TraceTap::Line> TraceTap::Since(std::uint64_t after) {
    std::lock_guard lock(mutex_);
    // Numbers only rise, and Clear does not reset count_, so the first match begins the wanted
    // tail.
    const auto first = std::find_if(lines_.begin(), lines_.end(),
                                    [after](const Line& line) { return line.number > after; });
    return {first, lines_.end()};
}

void TraceTap::Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

void TraceTap::Receive(void* context, const char* line, std::size_t length) {
    auto* self = static_cast<TraceTap*>(context);
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(self->mutex_);
    // At the cap the oldest line is dropped before appending, so the size never grows past
    // maxLines_.
    if (self->lines_.size() >= self->maxLines_) {
        self->lines_.pop_front();
    }
    self->lines_.push_back({++self->count_, now, std::string(line, length)});
}
