// The sign-in endpoints and scopes of the providers the entry dialog knows by name, and the
// provider-specific parts of an authorization request.
//
// Pure functions; any thread.
#pragma once

#include <string>

struct OAuthPreset {
    const char* name;
    const char* authUrl;
    const char* tokenUrl;
    const char* scope;
    const char* smtpServer; // its submission server (port 587, STARTTLS)
};

// In the order of the dialog's provider list; the item after them is "other".
inline constexpr OAuthPreset kOAuthPresets[] = {
    {"Microsoft", "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
     "https://login.microsoftonline.com/common/oauth2/v2.0/token",
     "https://outlook.office.com/SMTP.Send offline_access", "smtp.office365.com"},
    {"Google", "https://accounts.google.com/o/oauth2/v2/auth",
     "https://oauth2.googleapis.com/token", "https://mail.google.com/", "smtp.gmail.com"},
};
inline constexpr int kOAuthPresetCount = sizeof kOAuthPresets / sizeof kOAuthPresets[0];

// The preset whose two endpoints these are, or -1.
int PresetOf(const std::string& authUrl, const std::string& tokenUrl);

// How a terminal sign-in (no browser on this machine) goes for an entry's token endpoint.
struct DeviceGrant {
    bool ask = false; // unknown provider: its discovery document tells
    std::string url;  // the device authorization endpoint, or "" for none (a browser it is)
};
// Microsoft offers the device grant at the token URL's sibling "devicecode" (any tenant);
// Google's device grant does not cover mail; other providers are asked.
DeviceGrant DeviceGrantFor(const std::string& tokenUrl);

// A guess for an entry that has no endpoints yet, from its server's name: Google for Gmail's
// servers, else Microsoft.
int PresetForServer(const std::string& server);
