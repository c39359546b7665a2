/*
 * Swaps a rotated refresh token into the list entry that still holds the old one, then saves that
 * entry and replaces the list's copy.
 */
#include "config/TokenStore.h"

#include "config/Inifile.h"
#include "diag/Proginit.h"

bool storeRotatedRefreshToken(const RotatedRefreshToken& event, ProxyData* stored) {
    const auto carriesOldToken = [&](const ProxyData& entry) {
        return entry.Domain == event.domain && entry.User == event.user &&
               entry.OAuthRefresh == event.oldRefreshToken;
    };
    ProxyData entry = proxyList().At(event.entryIndex);
    if (event.entryIndex < 0 || !carriesOldToken(entry)) {
        // The index no longer fits, so search by domain, user and old token; nothing changes when
        // none matches.
        if (!proxyList().Scan(carriesOldToken, entry)) {
            DebugLog("OAuth refresh token not stored: the entry changed meanwhile");
            return false;
        }
    }
    entry.OAuthRefresh = event.newRefreshToken;
    entry.Save();
    proxyList().Replace(entry);
    if (stored != nullptr) {
        *stored = entry;
    }
    return true;
}
