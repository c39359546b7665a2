// OAuth 2.0 access tokens for the XOAUTH2 login: kept in memory per account, refreshed at the
// token endpoint from the entry's refresh token when fewer than 60 s are left.
//
// Threads: any session thread. Sessions of one account that need a token at the same moment
// share one request; the others wait for its outcome. Failure is reported by the result and a
// text for the trace and the user, which never holds a token or secret.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/Proxydata.h"

class EngineEvents;

// What a token request gave.
struct TokenOutcome {
    bool ok = false;
    bool temporary = false; // the endpoint could not be reached or failed on its side
    std::string error;      // for the trace and the user (the endpoint's error code and text)
    std::string code;       // the endpoint's error code alone ("authorization_pending"), or ""
};

class OAuthTokens {
  public:
    // Asks the token endpoint for an access token: requestAccessToken, unless a test sets its own.
    using TokenEndpoint = std::function<TokenOutcome(
        const ProxyData& entry, const std::string& refreshToken, int deadlineMillis,
        std::string& accessToken, long& expiresInSeconds, std::string& newRefreshToken)>;

    explicit OAuthTokens(EngineEvents& events);
    OAuthTokens(const OAuthTokens&) = delete;
    OAuthTokens& operator=(const OAuthTokens&) = delete;

    // A valid access token for the entry's account into `token`, waiting at most
    // `deadlineMillis` for the token endpoint. A new refresh token from the endpoint is kept
    // for the next refresh and reported (EngineEvent::RefreshTokenRotated) to be stored.
    TokenOutcome accessToken(const ProxyData& entry, std::string& token, int deadlineMillis);
    // Forgets the account's access token after the server refused it: the next session asks for
    // a new one.
    void drop(const ProxyData& entry);
    // Before any session asks for a token.
    void setEndpoint(TokenEndpoint endpoint) { endpoint_ = std::move(endpoint); }
    // Refreshes the entry's token when its refresh token has not been used for `idle` (or not
    // since this object exists), so that the provider does not void an unused grant. A rotated
    // refresh token is reported as a session's is. False when a request was made and failed.
    bool keepAlive(const ProxyData& entry, std::chrono::system_clock::duration idle,
                   int deadlineMillis);

    // The wall clock that times the last use of each refresh token (the system's; tests set
    // another). Wall time, since the monotonic clock stands still while the machine sleeps.
    using WallClock = std::function<std::chrono::system_clock::time_point()>;
    void setClock(WallClock clock);

  private:
    struct Account {
        std::mutex mutex;
        std::condition_variable done;
        bool busy = false;
        std::uint64_t round = 0; // counts finished requests, so waiters see theirs
        TokenOutcome last;
        std::string accessToken;
        std::chrono::steady_clock::time_point expires{};
        // The last refresh that worked, on the wall clock; unset: not since the start.
        std::optional<std::chrono::system_clock::time_point> lastRefresh;
        // Refresh tokens the endpoint replaced (the last few), and the newest: an entry that
        // still carries a replaced one (its copy predates the rotation, or the new token is
        // not stored yet) refreshes with the newest instead of a voided token.
        std::vector<std::string> replaced;
        std::string newest;
        ~Account();
    };

    std::shared_ptr<Account> account(const ProxyData& entry);

    std::chrono::system_clock::time_point now();

    EngineEvents& events_;
    TokenEndpoint endpoint_;
    std::mutex mutex_;
    std::mutex clockMutex_;
    WallClock clock_;
    std::map<std::string, std::shared_ptr<Account>> accounts_;
};

// Whether a token may be sent to `url`: https, or http to this machine only ("localhost" or a
// numeric loopback address). Otherwise false, with `why` (when given) in words for the user.
bool oauthUrlAllowed(const std::string& url, std::string* why = nullptr);

// Asks the token endpoint for an access token with grant_type=refresh_token. Only https URLs,
// or http to a loopback host. Fills `accessToken`, `expiresInSeconds` and, when the endpoint
// rotated it, `newRefreshToken`.
TokenOutcome requestAccessToken(const ProxyData& entry, const std::string& refreshToken,
                                int deadlineMillis, std::string& accessToken,
                                long& expiresInSeconds, std::string& newRefreshToken);

// Exchanges an authorization code (PKCE) for tokens at the entry's token endpoint: the desktop
// program's sign-in. Same rules as above; `idToken` gets the ID token when the endpoint sent one
// (a sign-in with the scope openid).
TokenOutcome requestTokensForCode(const ProxyData& entry, const std::string& code,
                                  const std::string& codeVerifier, const std::string& redirectUri,
                                  int deadlineMillis, std::string& accessToken,
                                  long& expiresInSeconds, std::string& refreshToken,
                                  std::string& idToken);

// The device authorization grant (RFC 8628), for a sign-in on a machine without a browser.
struct DeviceAuthorization {
    std::string deviceCode; // a secret of the sign-in: never shown or traced
    std::string userCode;   // what the user types at verificationUri
    std::string verificationUri;
    std::string verificationUriComplete; // with the code in it, when the provider gives one
    long expiresIn = 0;                  // seconds
    long interval = 5;                   // seconds between two token requests
};

// The device authorization endpoint the provider of `tokenUrl` announces in its discovery
// document (/.well-known/openid-configuration at the token URL's origin), or "" when it
// announces none or cannot be asked.
std::string discoverDeviceEndpoint(const std::string& tokenUrl, int deadlineMillis);
// Asks `deviceUrl` for a device code for the entry's client and `scope`. Same URL rules as above.
TokenOutcome requestDeviceAuthorization(const ProxyData& entry, const std::string& deviceUrl,
                                        const std::string& scope, int deadlineMillis,
                                        DeviceAuthorization& device);
// One poll of the token endpoint for a device code: until the user has approved, fails with
// code "authorization_pending" (or "slow_down").
TokenOutcome requestTokensForDevice(const ProxyData& entry, const std::string& deviceCode,
                                    int deadlineMillis, std::string& accessToken,
                                    long& expiresInSeconds, std::string& refreshToken);
