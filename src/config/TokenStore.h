// Storing a refresh token that the token endpoint replaced: into the entry list and the settings
// file, so the next start signs in with the new one.
//
// Call on the thread that owns the settings file (the user-interface thread, or the engine
// host's main thread), with the fields of a RefreshTokenRotated event taken from the engine's
// queue.
#pragma once

#include <cstdint>
#include <string>

#include "config/Proxydata.h"

// The entry a rotated token belongs to, as the session copied it, and the token before and after
// (secrets: to be stored, never shown).
struct RotatedRefreshToken {
    std::int32_t entryIndex = -1;
    const std::string& domain;
    const std::string& user;
    const std::string& oldRefreshToken;
    const std::string& newRefreshToken;
};

// Finds the entry (by its number when that still holds the old token, else by the same domain,
// user and old token), gives it the new refresh token and saves it. False when no entry carries
// the old token any more (edited or erased meanwhile): nothing is changed then. With `stored`
// given, it receives the entry as saved.
bool storeRotatedRefreshToken(const RotatedRefreshToken& rotated, ProxyData* stored = nullptr);
