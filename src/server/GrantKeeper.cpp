#include "server/GrantKeeper.h"

#include <system_error>
#include <thread>

#include "Limits.h"
#include "config/Proxydata.h"
#include "diag/Proginit.h"
#include "server/OAuthTokens.h"

void GrantKeeper::start() {
    std::lock_guard lock(mutex_);
    if (running_) {
        return;
    }
    try {
        std::thread([this] { run(); }).detach();
        running_ = true;
    } catch (const std::system_error&) {
        DebugLog("GrantKeeper thread error"); // the next start tries again
    }
}

void GrantKeeper::setPeriod(std::chrono::milliseconds period) {
    {
        std::lock_guard lock(mutex_);
        period_ = period;
    }
    periodChanged_.notify_all();
}

void GrantKeeper::run() {
    constexpr auto kIdle = std::chrono::hours(24) * limits::kGrantIdleDays;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const auto period = period_;
            periodChanged_.wait_for(lock, period, [&] { return period_ != period; });
        }
        for (const ProxyData& entry : ProxyList.Snapshot()) {
            if (entry.Method == MethodXoauth2 && !entry.OAuthRefresh.empty() &&
                entry.SecretProblem.empty()) {
                tokens_.keepAlive(entry, kIdle, limits::kReplyMillis);
            }
        }
    }
}
