#include "server/SenderMatch.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace {

// The tiers of a fit, best last; a domain's tier adds its length, so a longer domain wins.
constexpr int kCatchAll = 1;
constexpr int kContained = 2;
constexpr int kDomain = 1000;
constexpr int kAddress = std::numeric_limits<int>::max();

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool containsLetters(std::string_view text, std::string_view word) {
    if (word.empty() || word.size() > text.size()) {
        return false;
    }
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        if (sameLetters(text.substr(at, word.size()), word)) {
            return true;
        }
    }
    return false;
}

// The domain equals `entry` or is a subdomain of it ("mail.example.com" of "example.com").
bool inDomain(std::string_view domain, std::string_view entry) {
    if (sameLetters(domain, entry)) {
        return true;
    }
    return domain.size() > entry.size() && domain[domain.size() - entry.size() - 1] == '.' &&
           sameLetters(domain.substr(domain.size() - entry.size()), entry);
}

} // namespace

std::string senderAddress(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    text.remove_prefix(start);
    if (text.front() != '<') {
        return std::string(text.substr(0, text.find_first_of(" \t")));
    }
    text.remove_prefix(1);
    text = text.substr(0, text.find('>'));
    // A source route ("@relay.example:user@example.com") ends at its colon.
    if (!text.empty() && text.front() == '@') {
        const std::size_t colon = text.find(':');
        text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
    }
    return std::string(text);
}

int senderMatchRank(std::string_view address, std::string_view text, std::string_view entryDomain) {
    if (entryDomain == "*") {
        return kCatchAll;
    }
    if (entryDomain.empty()) {
        return 0;
    }
    if (entryDomain.find('@') != std::string_view::npos) {
        if (sameLetters(address, entryDomain)) {
            return kAddress;
        }
    } else {
        // The domain follows the last "@": a quoted local part may hold one of its own.
        const std::size_t at = address.rfind('@');
        if (at != std::string_view::npos && inDomain(address.substr(at + 1), entryDomain)) {
            const auto length =
                static_cast<int>(std::min<std::size_t>(entryDomain.size(), 100'000));
            return kDomain + length;
        }
    }
    return containsLetters(text, entryDomain) ? kContained : 0;
}
