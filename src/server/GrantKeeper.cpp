/*
 * Runs the grant keeper's detached thread, which waits one check period, then asks
 * OAuthTokens::keepAlive about each XOAUTH2 entry that has a refresh token and no secret problem,
 * and repeats. The thread and this object share one State through a shared pointer, so the thread
 * keeps it alive past the object.
 */
#include "server/GrantKeeper.h"

#include <functional>
#include <system_error>
#include <thread>

#include "Limits.h"
#include "config/Proxydata.h"
#include "diag/Proginit.h"
#include "server/OAuthTokens.h"

void GrantKeeper::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
        return;
    }
    try {
        // `running` is set only after the thread exists; if making it throws, `running` stays
        // false and a later start makes a new attempt.
        std::thread(run, state_, std::ref(tokens_)).detach();
        state_->running = true;
    } catch (const std::system_error&) {
        DebugLog("GrantKeeper thread error"); // the next start tries again
    }
}

void GrantKeeper::setPeriod(std::chrono::milliseconds period) {
    {
        std::lock_guard lock(state_->mutex);
        state_->period = period;
    }
    // Notified after unlocking; the waiting thread's predicate sees the new period and begins a
    // full wait with it.
    state_->periodChanged.notify_all();
}

void GrantKeeper::run(std::shared_ptr<State> state, OAuthTokens& tokens) {
    constexpr auto kIdle = std::chrono::hours(24) * limits::kGrantIdleDays;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            const auto period = state->period;
            // Ends on timeout or on a period change; after a change, the next check comes one
            // whole new period later.
            state->periodChanged.wait_for(lock, period, [&] { return state->period != period; });
        }
        // The lock is already released here, so setPeriod never waits on a token request.
        for (const ProxyData& entry : proxyList().Snapshot()) {
            if (entry.Method == MethodXoauth2 && !entry.OAuthRefresh.empty() &&
                entry.SecretProblem.empty()) {
                tokens.keepAlive(entry, kIdle, limits::kReplyMillis);
            }
        }
    }
}
