/*
 * Maps sign-in endpoints and server names to entries of kOAuthPresets, and decides how a sign-in
 * without a browser proceeds for a given token URL.
 */
#include "OAuthPresets.h"

int PresetOf(const std::string& authUrl, const std::string& tokenUrl) {
    for (int i = 0; i < kOAuthPresetCount; ++i) {
        if (authUrl == kOAuthPresets[i].authUrl && tokenUrl == kOAuthPresets[i].tokenUrl) {
            return i;
        }
    }
    return -1;
}

int PresetForServer(const std::string& server) {
    // A case-sensitive substring test on the server name, so smtp.gmail.com gives 1 and any name
    // without either word gives 0.
    const bool google =
        server.find("gmail") != std::string::npos || server.find("google") != std::string::npos;
    return google ? 1 : 0;
}

DeviceGrant DeviceGrantFor(const std::string& tokenUrl) {
    static const std::string kMicrosoft = "https://login.microsoftonline.com/";
    static const std::string kMicrosoftToken = "/oauth2/v2.0/token";
    if (tokenUrl.rfind(kMicrosoft, 0) == 0 && tokenUrl.size() > kMicrosoftToken.size() &&
        tokenUrl.compare(tokenUrl.size() - kMicrosoftToken.size(), kMicrosoftToken.size(),
                         kMicrosoftToken) == 0) {
        // Drops the trailing "token" (five characters) and appends "devicecode", so
        // .../common/oauth2/v2.0/token becomes .../common/oauth2/v2.0/devicecode.
        return {false, tokenUrl.substr(0, tokenUrl.size() - 5) + "devicecode"};
    }
    if (tokenUrl == kOAuthPresets[1].tokenUrl) {
        return {false, {}};
    }
    return {true, {}};
}
