/*
 * Implements the proxy entry value and the mutex-guarded list of entries. proxyList() gives the
 * global ProxyList or the list installed through useProxyList. The pointer is stored with release
 * and loaded with acquire, so a thread that sees it also sees writes made to the list before it
 * was installed. ProxyData loads and saves itself through iniFile() by its Index and wipes its
 * secret strings when it goes. Each list operation takes the lock and hands back copies, never
 * references into items_.
 */
#include "config/Proxydata.h"

#include <atomic>
#include <iterator>

#include "common/Wipe.h"
#include "config/Inifile.h"

ProxyDataList ProxyList;

namespace {
std::atomic<ProxyDataList*> installedList{nullptr};
} // namespace

ProxyDataList& proxyList() {
    ProxyDataList* list = installedList.load(std::memory_order_acquire);
    return list != nullptr ? *list : ProxyList;
}

void useProxyList(ProxyDataList* list) {
    installedList.store(list, std::memory_order_release);
}

ProxyData::~ProxyData() {
    // Only Passwd, OAuthClientSecret and OAuthRefresh are wiped; the other fields are freed as
    // usual.
    for (std::string* secret : {&Passwd, &OAuthClientSecret, &OAuthRefresh}) {
        Wipe(*secret);
    }
}

void ProxyData::Init(std::int32_t n) {
    if (n >= 0) {
        Index = n;
        iniFile().LoadEntry(n, *this);
        return;
    }
    *this = ProxyData{};
    // Set after the reset, which leaves Index at -1.
    Index = n;
}

void ProxyData::Save() const {
    if (Index < 0) {
        return; // a number the settings file cannot hold
    }
    iniFile().SaveEntry(Index, *this, true);
}

int ProxyDataList::Count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(items_.size());
}

void ProxyDataList::Append(const ProxyData& entry) {
    std::lock_guard lock(mutex_);
    items_.push_back(entry);
}

// Out-of-range positions (no caller passes one) read as a new entry and edit nothing.
ProxyData ProxyDataList::At(int k) const {
    std::lock_guard lock(mutex_);
    // A copy goes out, so later edits of the list never reach the caller.
    if (k < 0 || k >= static_cast<int>(items_.size())) {
        return ProxyData{};
    }
    return *std::next(items_.begin(), k);
}

std::vector<ProxyData> ProxyDataList::Snapshot() const {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
}

void ProxyDataList::Clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

ProxyData ProxyDataList::Add(ProxyData entry) {
    std::lock_guard lock(mutex_);
    // Index becomes the position at the end, unlike Append, which keeps the entry's Index as
    // given.
    entry.Index = static_cast<std::int32_t>(items_.size());
    items_.push_back(entry);
    return entry;
}

void ProxyDataList::Replace(const ProxyData& entry) {
    std::lock_guard lock(mutex_);
    if (entry.Index < 0 || entry.Index >= static_cast<int>(items_.size())) {
        return;
    }
    *std::next(items_.begin(), entry.Index) = entry;
}

void ProxyDataList::Erase(int k) {
    std::lock_guard lock(mutex_);
    if (k < 0 || k >= static_cast<int>(items_.size())) {
        return;
    }
    auto later = items_.erase(std::next(items_.begin(), k));
    // Each later element gets its new position as Index. Example: erasing 1 from Indexes 0,1,2,3
    // leaves 0,1,2.
    for (std::int32_t position = k; later != items_.end(); ++later, ++position) {
        later->Index = position;
    }
}

bool ProxyDataList::Scan(const std::function<bool(const ProxyData&)>& matches,
                         ProxyData& found) const {
    std::lock_guard lock(mutex_);
    for (const ProxyData& entry : items_) {
        // matches runs under the non-recursive lock, so it must not call back into this list.
        if (matches(entry)) {
            found = entry;
            return true;
        }
    }
    return false;
}

bool ProxyDataList::ScanBest(const std::function<int(const ProxyData&)>& rank,
                             ProxyData& found) const {
    std::lock_guard lock(mutex_);
    const ProxyData* best = nullptr;
    int bestRank = 0;
    for (const ProxyData& entry : items_) {
        const int entryRank = rank(entry);
        // bestRank starts at 0 and only a strictly higher rank replaces it, so ranks of 0 or less
        // never win and the earliest of equal ranks stays.
        if (entryRank > bestRank) {
            best = &entry;
            bestRank = entryRank;
        }
    }
    if (best == nullptr) {
        return false;
    }
    found = *best;
    return true;
}
