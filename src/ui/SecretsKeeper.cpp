/*
 * Keeps the keyring and the global entry list in step. LoadAtStart fills a snapshot of the list
 * from the keyring and writes the filled entries back, after first moving any secrets typed into
 * the settings file into the keyring. Refill, AfterSave, AfterErase and AfterTokenRotated handle
 * single changes later, and Switch moves every secret in or out. The public methods that return
 * text give what the user should be told, empty on success. Nothing is done while the Keyring
 * option is 0 except Switch(true). loading_ keeps Refill out while LoadAtStart is filling its
 * snapshot.
 */
#include "SecretsKeeper.h"

#include "common/Wipe.h"
#include "config/Inifile.h"
#include "diag/Proginit.h"

namespace {

// Empty for a success, so callers can test isEmpty. Otherwise it logs the reason with the
// operation's name and returns it behind the user-facing prefix.
QString Problem(const KeyringResult& result, const char* what) {
    if (result.ok()) {
        return {};
    }
    DebugLog("Keyring %s: %s", what, result.reason.toUtf8().constData());
    return QStringLiteral("キーリング: %1").arg(result.reason);
}

} // namespace

QString SecretsKeeper::LoadAtStart() {
    // With no entries there is nothing to read or move, so the keyring is not touched at all.
    if (iniFile().Keyring == 0 || proxyList().Count() == 0) {
        return {};
    }
    std::vector<ProxyData> entries = proxyList().Snapshot();
    // Refill returns at once while this is set, so an event handled during the keyring wait cannot
    // read the keyring again for an entry this call is already filling.
    loading_ = true;
    // Runs before FillAll, so a secret just moved from the file is read back from the keyring with
    // the rest.
    const QString inClear = MoveInSecretsFromFile(entries);
    const KeyringResult result = secrets_.FillAll(entries);
    loading_ = false;
    // FillAll filled the snapshot, not the list, so each entry goes back by Replace.
    for (const ProxyData& entry : entries) {
        proxyList().Replace(entry);
    }
    const QString problem = Problem(result, "read");
    // The two messages are joined with a newline only when both are non-empty. For example, an
    // empty read problem and an inClear report give the report alone.
    return inClear.isEmpty() || problem.isEmpty() ? problem + inClear : problem + "\n" + inClear;
}

QString SecretsKeeper::MoveInSecretsFromFile(const std::vector<ProxyData>& entries) {
    int found = 0;
    int kept = 0; // in the keyring now
    for (const ProxyData& entry : entries) {
        for (const SecretKind kind : kSecretKinds) {
            const std::string& written = SecretOf(entry, kind);
            if (written.empty()) {
                continue;
            }
            ++found;
            // The keyring's own secret wins; a secret it lacks is taken from the file, so the
            // save that empties the file loses nothing.
            const QString key = SecretKey(entry, kind);
            std::string stored;
            // The read only tells whether the keyring already has this key; the value itself is
            // wiped unused.
            const KeyringResult held = store_.Read(key, stored);
            Wipe(stored);
            // Only a Missing status leads to a write. Any other read failure leaves the secret in
            // the file and out of the kept count.
            const bool moved =
                held.status == KeyringResult::Missing && store_.Write(key, written).ok();
            kept += held.ok() || moved ? 1 : 0;
            DebugLog("IniSecretInClear(%03d): %s", entry.Index,
                     moved       ? "moved into the keyring"
                     : held.ok() ? "the keyring's own is used"
                                 : "left in the file: the keyring cannot take it");
        }
    }
    // No secret in the file means nothing to report and no save.
    if (found == 0) {
        return {};
    }
    // The file keeps them only while the keyring could not take every one: nothing is lost.
    if (kept == found && iniFile().SaveList()) {
        return QStringLiteral("設定ファイルに平文の秘密情報が書かれていました。"
                              "キーリングに移し、ファイルからは消しました。");
    }
    return QStringLiteral("設定ファイルに平文の秘密情報が書かれています。"
                          "キーリングに移せなかったため、ファイルに残っています。");
}

void SecretsKeeper::MarkUnread() {
    if (iniFile().Keyring == 0) {
        return;
    }
    // Taken by value, so the mark is set on a copy and written back with Replace.
    for (ProxyData entry : proxyList().Snapshot()) {
        entry.SecretProblem = "the keyring has not been read yet";
        proxyList().Replace(entry);
    }
}

QString SecretsKeeper::Refill(const EngineEvent& event) {
    // Also gives nothing for an index outside the current list, as after erases renumbered it.
    if (iniFile().Keyring == 0 || loading_ || event.entryIndex < 0 ||
        event.entryIndex >= proxyList().Count()) {
        return {};
    }
    // A one-element vector, because FillAll takes a list.
    std::vector<ProxyData> entry{proxyList().At(event.entryIndex)};
    if (entry[0].SecretProblem.empty() || entry[0].Domain != event.domain ||
        entry[0].SMTP != event.server || entry[0].User != event.user) {
        return {}; // read since, or the list changed under the session
    }
    const KeyringResult result = secrets_.FillAll(entry);
    // Replaced even on failure, so the list carries whatever FillAll set on the entry.
    proxyList().Replace(entry[0]);
    if (result.ok()) {
        DebugLog("Keyring read again: entry %d", event.entryIndex);
    }
    return Problem(result, "read");
}

QString SecretsKeeper::AfterSave(const ProxyData& entry, const ProxyData* before) {
    if (iniFile().Keyring == 0) {
        return {};
    }
    return Problem(secrets_.Saved(entry, before, proxyList().Snapshot()), "save");
}

QString SecretsKeeper::AfterErase(const ProxyData& erased) {
    if (iniFile().Keyring == 0) {
        return {};
    }
    return Problem(secrets_.Erased(erased, proxyList().Snapshot()), "erase");
}

QString SecretsKeeper::AfterTokenRotated(const ProxyData& entry) {
    if (iniFile().Keyring == 0) {
        return {};
    }
    return Problem(store_.Write(SecretKey(entry, SecretKind::RefreshToken), entry.OAuthRefresh),
                   "save");
}

QString SecretsKeeper::Switch(bool on) {
    // Already in the wanted state: nothing to do.
    if ((iniFile().Keyring != 0) == on) {
        return {};
    }
    std::vector<ProxyData> entries = proxyList().Snapshot();
    if (on) {
        // Every secret is stored first; if that fails, the option and the file stay as they were.
        const KeyringResult stored = secrets_.MoveIn(entries);
        if (!stored.ok()) {
            return Problem(stored, "store");
        }
        iniFile().Keyring = 1; // the secret keys are written empty from now on
        if (!iniFile().SaveKeyringAndList()) {
            // The save failed, so the option goes back to 0 and the copies just stored are removed
            // again; the file still holds the secrets.
            iniFile().Keyring = 0;
            secrets_.Forget(entries);
            return QStringLiteral("設定ファイルを保存できませんでした");
        }
        DebugLog("Keyring on: %d entries", static_cast<int>(entries.size()));
        return {};
    }
    // The keyring's copies are the ones to keep: read them again, so a secret that could not
    // be had at start-up is not written back empty.
    const KeyringResult read = secrets_.FillAll(entries);
    // Returning here, before any Replace, leaves the list and the option untouched.
    if (!read.ok()) {
        return Problem(read, "read");
    }
    for (const ProxyData& entry : entries) {
        proxyList().Replace(entry);
    }
    iniFile().Keyring = 0;
    if (!iniFile().SaveKeyringAndList()) {
        iniFile().Keyring = 1; // the keyring keeps the only copies
        return QStringLiteral("設定ファイルを保存できませんでした");
    }
    DebugLog("Keyring off: %d entries", static_cast<int>(entries.size()));
    // Removal comes only after the file holds the secrets. A failure here is reported, but the
    // option stays off.
    return Problem(secrets_.Forget(entries), "remove");
}
