// The upstream's SMTP extensions as the mail client sees them after an EHLO hand-over.
#include <cstring>
#include <string>
#include <vector>

#include "server/Extensions.h"
#include "server/Server.h"

namespace {

// The keyword of an extension line: up to its first space (AUTH=LOGIN, an old form of the AUTH
// line, counts as AUTH).
std::string keywordOf(const std::string& extension) {
    const std::size_t end = extension.find_first_of(" =");
    return extension.substr(0, end);
}

bool sameKeyword(const std::string& extension, const char* keyword) {
    const std::string word = keywordOf(extension);
    return word.size() == std::strlen(keyword) && isCommand(word.c_str(), keyword);
}

// The proxy has logged in already and has chosen the upstream's security itself: a second AUTH
// would be refused, and a STARTTLS from the client would start TLS with the server through the
// relay, behind the proxy's back. Everything else passes unchanged through the relay.
bool passesThrough(const std::string& extension) {
    return !extension.empty() && !sameKeyword(extension, "AUTH") &&
           !sameKeyword(extension, "STARTTLS");
}

} // namespace

bool offersExtension(const std::vector<std::string>& extensions, const char* keyword) {
    for (const std::string& extension : extensions) {
        if (sameKeyword(extension, keyword)) {
            return true;
        }
    }
    return false;
}

std::string ehloHandOverReply(const std::string& serverName,
                              const std::vector<std::string>& extensions) {
    std::vector<const std::string*> offered;
    for (const std::string& extension : extensions) {
        if (passesThrough(extension)) {
            offered.push_back(&extension);
        }
    }
    std::string reply = "250" + std::string(offered.empty() ? " " : "-") + serverName + "\n";
    for (std::size_t i = 0; i < offered.size(); ++i) {
        reply += (i + 1 == offered.size() ? "250 " : "250-") + *offered[i] + "\n";
    }
    return reply;
}
