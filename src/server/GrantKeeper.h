// Keeps the OAuth grants of the XOAUTH2 entries alive: a thread of its own looks at every entry
// each check period and has OAuthTokens::keepAlive refresh a token unused for kGrantIdleDays, so
// a rarely used account does not lose its sign-in. Its token requests go through the same
// account state as the sessions' (one request at a time per account, rotated tokens reported).
//
// Threads: start and setPeriod from the controlling thread; the keeper's thread lives as long
// as the process once started. Failures are traced and tried again at the next check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Limits.h"

class OAuthTokens;

class GrantKeeper {
  public:
    explicit GrantKeeper(OAuthTokens& tokens) : tokens_(tokens) {}
    GrantKeeper(const GrantKeeper&) = delete;
    GrantKeeper& operator=(const GrantKeeper&) = delete;

    // Starts the thread, unless it runs; the first check comes one period later.
    void start();
    // The time between two checks (kGrantCheckMinutes; tests shorten it).
    void setPeriod(std::chrono::milliseconds period);

  private:
    // Shared with the thread, which outlives this object at the process's exit: a condition
    // variable must not be destroyed while a thread waits on it.
    struct State {
        std::mutex mutex;
        std::condition_variable periodChanged;
        std::chrono::milliseconds period{std::chrono::minutes(limits::kGrantCheckMinutes)};
        bool running = false;
    };
    static void run(std::shared_ptr<State> state, OAuthTokens& tokens);

    OAuthTokens& tokens_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
