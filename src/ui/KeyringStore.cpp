/*
 * Keeps the entries' secrets (password, OAuth client secret, refresh token) in the desktop Secret
 * Service through QtKeychain. Each secret is stored under a key made of its kind, user, server,
 * port and domain. KeyringStore runs single read, write and remove jobs, each waited for in a
 * nested event loop with a time limit. It also queries the Secret Service over D-Bus to tell a
 * locked item from an absent one, and it lets Read prompt for an unlock once per store.
 * KeyringSecrets applies these calls to lists of entries: moving every secret in with read-back,
 * forgetting them, filling entries, and following a saved or erased entry without removing keys
 * that other entries still use.
 */
#include "KeyringStore.h"

#include "common/Wipe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEventLoop>
#include <QTimer>
#include <cstring>
#include <limits>
#include <qt6keychain/keychain.h>
#include <set>

namespace {

constexpr const char* kService = "vellomir";

// The name is the first word of the key, so the three kinds of one entry get distinct keys. A
// value outside the switch falls back to the password's name.
const char* KindName(SecretKind kind) {
    switch (kind) {
    case SecretKind::Password:
        return "Passwd";
    case SecretKind::ClientSecret:
        return "OAuthClientSecret";
    case SecretKind::RefreshToken:
        return "OAuthRefresh";
    }
    return "Passwd";
}

// Whether a login with the entry's method cannot go without this secret.
bool Needed(const ProxyData& entry, SecretKind kind) {
    switch (kind) {
    case SecretKind::Password:
        return entry.Method != MethodNone && entry.Method != MethodXoauth2;
    case SecretKind::RefreshToken:
        return entry.Method == MethodXoauth2;
    case SecretKind::ClientSecret:
        return false; // public clients have none
    }
    return false;
}

// The bytes are overwritten before clear, so the secret does not linger in the released buffer.
void Wipe(QByteArray& bytes) {
    ::Wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

// Runs the job and waits for its end, at most `millis`.
KeyringResult Run(QKeychain::Job* job, int millis) {
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    bool finished = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(millis);
    job->start();
    // The job may finish inside start(); without this check the loop would wait until the timer
    // ran out.
    if (!finished) {
        loop.exec();
    }
    if (!finished) {
        return {KeyringResult::Failed, QStringLiteral("the keyring did not answer in time")};
    }
    switch (job->error()) {
    case QKeychain::NoError:
        return {};
    case QKeychain::EntryNotFound:
        return {KeyringResult::Missing, QStringLiteral("missing")};
    case QKeychain::AccessDeniedByUser:
    case QKeychain::AccessDenied:
        return {KeyringResult::Denied, job->errorString()};
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return {KeyringResult::Unavailable, QStringLiteral("no Secret Service")};
    default:
        return {KeyringResult::Failed, job->errorString()};
    }
}

// Whether an entry of `entries` other than number `except` has a secret of this kind under
// `key`.
bool UsedBy(const QString& key, SecretKind kind, const std::vector<ProxyData>& entries,
            std::int32_t except) {
    for (const ProxyData& other : entries) {
        if (other.Index != except && !SecretOf(other, kind).empty() &&
            SecretKey(other, kind) == key) {
            return true;
        }
    }
    return false;
}

// Puts the key in front of a failure's reason; a success passes through unchanged.
KeyringResult Described(KeyringResult result, const QString& key) {
    if (!result.ok()) {
        result.reason = key + QStringLiteral(": ") + result.reason;
    }
    return result;
}

} // namespace

QString SecretKey(const ProxyData& entry, SecretKind kind) {
    return QStringLiteral("%1 %2@%3:%4 %5")
        .arg(QString::fromLatin1(KindName(kind)), QString::fromStdString(entry.User),
             QString::fromStdString(entry.SMTP), QString::number(entry.Port),
             QString::fromStdString(entry.Domain));
}

std::string& SecretOf(ProxyData& entry, SecretKind kind) {
    switch (kind) {
    case SecretKind::ClientSecret:
        return entry.OAuthClientSecret;
    case SecretKind::RefreshToken:
        return entry.OAuthRefresh;
    default:
        return entry.Passwd;
    }
}

// Delegates to the non-const overload; the reference it gives back is const.
const std::string& SecretOf(const ProxyData& entry, SecretKind kind) {
    return SecretOf(const_cast<ProxyData&>(entry), kind);
}

// SearchItems answers with two lists, the unlocked item paths and then the locked ones. Any other
// reply, such as no service on the bus or no answer within the limit, gives Unknown. A match among
// the unlocked paths wins over locked ones.
KeyringStore::ItemState KeyringStore::Look(const QString& key) const {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // The attributes QtKeychain gives the items it stores.
    QMap<QString, QString> attributes{{QStringLiteral("server"), QString::fromLatin1(kService)},
                                      {QStringLiteral("user"), key}};
    call << QVariant::fromValue(attributes);
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, limits::kKeyringLookMillis);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        return ItemState::Unknown;
    }
    const auto paths = [&](int i) {
        return qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(i));
    };
    if (!paths(0).isEmpty()) {
        return ItemState::Unlocked;
    }
    return paths(1).isEmpty() ? ItemState::Absent : ItemState::Locked;
}

// Absent gives Missing without starting a job, while Unknown goes on to QtKeychain. After the
// first locked read, later reads of locked items give Locked at once and raise no further prompt.
KeyringResult KeyringStore::Read(const QString& key, std::string& secret) const {
    const ItemState state = Look(key);
    if (state == ItemState::Absent) {
        return {KeyringResult::Missing, QStringLiteral("missing")};
    }
    if (state == ItemState::Locked) {
        if (prompted_) {
            return {KeyringResult::Locked, QStringLiteral("locked")};
        }
        prompted_ = true; // the one unlock prompt of this start
    }
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kService));
    job->setKey(key);
    KeyringResult result = Run(job, waitMillis_);
    // A second look tells a cancelled prompt, where the item is still locked, from other failures.
    if (!result.ok() && state == ItemState::Locked && Look(key) == ItemState::Locked) {
        // The prompt was cancelled: the item is there, behind the lock.
        result = {KeyringResult::Locked, QStringLiteral("locked")};
    }
    if (result.ok()) {
        // The secret is copied into the caller's string, and the job's copy in this array is
        // wiped.
        QByteArray bytes = job->binaryData();
        secret.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        Wipe(bytes);
    }
    job->deleteLater();
    return result;
}

KeyringResult KeyringStore::Write(const QString& key, const std::string& secret) const {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kService));
    job->setKey(key);
    // The local copy is wiped once the job has been given the data.
    QByteArray bytes(secret.data(), static_cast<qsizetype>(secret.size()));
    job->setBinaryData(bytes);
    Wipe(bytes);
    const KeyringResult result = Run(job, waitMillis_);
    job->deleteLater();
    return result;
}

KeyringResult KeyringStore::Remove(const QString& key) const {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kService));
    job->setKey(key);
    KeyringResult result = Run(job, waitMillis_);
    job->deleteLater();
    // Removing a key with no item counts as success, so Forget, Saved and Erased can remove keys
    // that may not exist.
    if (result.status == KeyringResult::Missing) {
        result = {};
    }
    return result;
}

// Empty secrets are skipped. After the first failure no further secret is written, and every key
// written in this call is removed again, including one whose read-back failed. This keeps a
// partial set out of the keyring. Each written secret is read back and compared before it counts.
KeyringResult KeyringSecrets::MoveIn(const std::vector<ProxyData>& entries) const {
    std::vector<QString> stored;
    KeyringResult failure;
    for (const ProxyData& entry : entries) {
        for (const SecretKind kind : kSecretKinds) {
            const std::string& secret = SecretOf(entry, kind);
            if (secret.empty() || !failure.ok()) {
                continue;
            }
            const QString key = SecretKey(entry, kind);
            KeyringResult result = store_.Write(key, secret);
            std::string back;
            if (result.ok()) {
                stored.push_back(key);
                result = store_.Read(key, back);
                if (result.ok() && back != secret) {
                    result = {KeyringResult::Failed, QStringLiteral("read back differently")};
                }
            }
            Wipe(back);
            failure = Described(result, key);
        }
    }
    if (!failure.ok()) {
        for (const QString& key : stored) {
            store_.Remove(key);
        }
    }
    return failure;
}

// Removes all three kinds of every entry, including empty ones. The set removes a key shared by
// several entries only once. Removal continues after a failure, and the first failure is returned.
KeyringResult KeyringSecrets::Forget(const std::vector<ProxyData>& entries) const {
    KeyringResult first;
    std::set<QString> done;
    for (const ProxyData& entry : entries) {
        for (const SecretKind kind : kSecretKinds) {
            const QString key = SecretKey(entry, kind);
            if (!done.insert(key).second) {
                continue;
            }
            const KeyringResult result = store_.Remove(key);
            if (first.ok() && !result.ok()) {
                first = Described(result, key);
            }
        }
    }
    return first;
}

// Each entry's SecretProblem is rebuilt. A read secret is swapped into the entry, and the local
// string, which now holds the field's previous value, is wiped. A missing secret the method does
// not need is ignored; for an XOAUTH2 entry a missing password passes, but a missing refresh token
// is recorded. The entry keeps the first problem with a needed secret, and the first failure of
// any kind is returned.
KeyringResult KeyringSecrets::FillAll(std::vector<ProxyData>& entries) const {
    KeyringResult first;
    for (ProxyData& entry : entries) {
        entry.SecretProblem.clear();
        for (const SecretKind kind : kSecretKinds) {
            const QString key = SecretKey(entry, kind);
            std::string secret;
            const KeyringResult result = store_.Read(key, secret);
            if (result.ok()) {
                SecretOf(entry, kind).swap(secret);
                Wipe(secret);
                continue;
            }
            if (result.status == KeyringResult::Missing && !Needed(entry, kind)) {
                continue;
            }
            const KeyringResult described = Described(result, key);
            if (Needed(entry, kind) && entry.SecretProblem.empty()) {
                entry.SecretProblem = described.reason.toStdString();
            }
            if (first.ok()) {
                first = described;
            }
        }
    }
    return first;
}

// before is null for a new entry. A non-empty secret is written. An empty one is removed unless
// another entry keeps a secret under the same key. When an edit changed the key, the old key is
// removed unless another entry still uses it; that removal's result is not returned.
KeyringResult KeyringSecrets::Saved(const ProxyData& entry, const ProxyData* before,
                                    const std::vector<ProxyData>& all) const {
    KeyringResult first;
    for (const SecretKind kind : kSecretKinds) {
        const QString key = SecretKey(entry, kind);
        const std::string& secret = SecretOf(entry, kind);
        // Unchanged: no round trip to the keyring (each may ask to unlock it), and a secret the
        // list never got (the keyring was locked at start) is not removed as if it were cleared.
        if (before != nullptr && SecretKey(*before, kind) == key &&
            SecretOf(*before, kind) == secret) {
            continue;
        }
        KeyringResult result;
        if (!secret.empty()) {
            result = store_.Write(key, secret);
        } else if (!UsedBy(key, kind, all, entry.Index)) {
            result = store_.Remove(key);
        }
        if (first.ok() && !result.ok()) {
            first = Described(result, key);
        }
        if (before != nullptr) {
            const QString old = SecretKey(*before, kind);
            if (old != key && !UsedBy(old, kind, all, entry.Index)) {
                store_.Remove(old);
            }
        }
    }
    return first;
}

// Each kind's key is removed unless a remaining entry holds a non-empty secret under it. Only the
// first failure is returned.
KeyringResult KeyringSecrets::Erased(const ProxyData& entry,
                                     const std::vector<ProxyData>& remaining) const {
    KeyringResult first;
    for (const SecretKind kind : kSecretKinds) {
        const QString key = SecretKey(entry, kind);
        // The remaining entries are renumbered already: none is excluded.
        if (UsedBy(key, kind, remaining, std::numeric_limits<std::int32_t>::min())) {
            continue;
        }
        const KeyringResult result = store_.Remove(key);
        if (first.ok() && !result.ok()) {
            first = Described(result, key);
        }
    }
    return first;
}
