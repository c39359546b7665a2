// The program's use of the desktop keyring ([Option] Keyring): the entries' secrets are read
// into the entry list at start-up, kept in step with every save and erase of an entry and with
// rotated refresh tokens, and moved in or out when the option changes.
//
// User-interface thread only; every call waits for the keyring (see KeyringStore). Each gives
// "" when all went well, else what the user should be told; nothing ever falls back to writing
// a secret into the settings file.
#pragma once

#include <vector>

#include <QString>

#include "KeyringStore.h"
#include "config/Proxydata.h"
#include "server/EngineEvents.h"

class SecretsKeeper {
  public:
    explicit SecretsKeeper(int waitMillis = limits::kKeyringWaitMillis)
        : store_(waitMillis), secrets_(store_) {}

    // With the option on: fills the secrets of the global entry list from the keyring; an entry
    // left without its secret fails its login with the reason traced.
    QString LoadAtStart();
    // Before the listener starts: with the option on, every entry counts as lacking its secret
    // until LoadAtStart has read it, so that a session in between asks the mail client to try
    // again instead of logging in without it.
    void MarkUnread();
    // A session found the entry of `event` without its secret: reads that entry's secrets
    // again (never with an unlock prompt once the start had one).
    QString Refill(const EngineEvent& event);
    // After the entry dialog saved `entry` (`before`: the entry as it was, or null for a new one).
    QString AfterSave(const ProxyData& entry, const ProxyData* before);
    // After `erased` left the list (the list is renumbered already).
    QString AfterErase(const ProxyData& erased);
    // After a session's token endpoint replaced the entry's refresh token.
    QString AfterTokenRotated(const ProxyData& entry);
    // Turns the option on (every secret stored and read back, then the settings file rewritten
    // without them) or off (the secrets read again, the file rewritten with them, then removed
    // from the keyring). Nothing changes when it gives a problem.
    QString Switch(bool on);

  private:
    // Secrets written into the settings file by hand while the option is on: reported, and
    // moved into the keyring where it has none for that entry; once the keyring holds every one
    // the file is saved without them. Gives what the user should be told, or "".
    QString MoveInSecretsFromFile(const std::vector<ProxyData>& entries);

    KeyringStore store_;
    KeyringSecrets secrets_;
    bool loading_ = false; // LoadAtStart waits in a nested event loop, where events still come
};
