// Requests to an OAuth 2.0 token endpoint over HTTPS (libcurl), and their JSON answers.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "Limits.h"
#include "common/Wipe.h"
#include "diag/Proginit.h"
#include "server/OAuthTokens.h"
#include "server/Server.h"
#include "server/SocketUtil.h"

namespace {

// Most bytes of an answer taken: a token answer is a few kilobytes.
constexpr std::size_t kAnswerMax = 64 * 1024;

// The bytes of an HTTP answer, gathered by collect() across curl's write callbacks.
struct Answer {
    std::string body;
};

// curl's write callback: gives the bytes it took, since any other count, here 0, makes curl abort
// the transfer with an error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t length = size * count;
    // The check covers the whole answer so far: with 60 KiB held, a 5 KiB chunk passes the 64 KiB
    // limit and ends the transfer.
    if (answer->body.size() + length > kAnswerMax) {
        return 0; // ends the transfer: no answer of the endpoint is this long
    }
    answer->body.append(data, length);
    return length;
}

// "localhost", or a numeric address of this machine (127.0.0.0/8, ::1, or 127/8 as a mapped
// IPv6 address). A name that merely starts with "127." is not one.
bool isLoopbackHost(std::string host) {
    // curl reports an IPv6 host in brackets ("[::1]"); they are removed so inet_pton can read it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

} // namespace

// Accepts only a URL with a host and the https scheme, or http to a loopback host; `why` is filled
// on refusal when given.
bool oauthUrlAllowed(const std::string& url, std::string* why) {
    const auto refuse = [&](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return false;
    };
    CURLU* parsed = curl_url();
    if (parsed == nullptr || curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(parsed);
        return refuse("the token URL is not a URL");
    }
    char* scheme = nullptr;
    char* host = nullptr;
    // The parts are copied into strings and the curl buffers freed before any decision, so every
    // return path has released them.
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    const std::string schemeText = scheme != nullptr ? scheme : "";
    const std::string hostText = host != nullptr ? host : "";
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(parsed);
    if (!hostText.empty() &&
        (schemeText == "https" || (schemeText == "http" && isLoopbackHost(hostText)))) {
        return true;
    }
    return refuse("the token URL must use https (http only to this machine)");
}

namespace {

// URL-encodes `text` for a form field; an encoding failure gives an empty value rather than an
// error.
std::string escaped(CURL* curl, const std::string& text) {
    char* value = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    std::string result = value != nullptr ? value : "";
    curl_free(value);
    return result;
}

// Missing fields and non-string values both read as empty, so callers test for emptiness only.
std::string textField(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Integers are taken as they are; a string is read with strtol, so "3600" and "3600s" give 3600,
// while "abc" or "" give the fallback.
long numberField(const nlohmann::json& object, const char* name, long fallback) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return fallback;
    }
    if (found->is_number_integer()) {
        return found->get<long>();
    }
    if (found->is_string()) { // some endpoints send the number as text
        char* end = nullptr;
        const std::string text = found->get<std::string>();
        const long value = std::strtol(text.c_str(), &end, 10);
        return end != text.c_str() ? value : fallback;
    }
    return fallback;
}

using FormFields = std::vector<std::pair<const char*, const std::string*>>;

// One HTTP request to `url`: a POST of `form`, or a GET when `form` is null. Fills `status` and
// `json` (discarded when the answer was no JSON); false, with `outcome` saying why, when no
// answer came.
bool exchange(const std::string& url, const std::string* form, int deadlineMillis,
              TokenOutcome& outcome, long& status, nlohmann::json& json) {
    // The URL rule is checked again here, so neither the token endpoint nor a discovered one can
    // be reached over plain http to another host.
    if (!oauthUrlAllowed(url, &outcome.error)) {
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        outcome.temporary = true;
        outcome.error = "cannot start an HTTP request";
        return false;
    }
    Answer answer;
    // The same trust as an upstream without CAFile: OpenSSL's default verify paths, so
    // SSL_CERT_FILE and SSL_CERT_DIR apply.
    const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    curl_easy_setopt(curl, CURLOPT_CAINFO,
                     fileEnv != nullptr ? fileEnv : X509_get_default_cert_file());
    curl_easy_setopt(curl, CURLOPT_CAPATH,
                     dirEnv != nullptr ? dirEnv : X509_get_default_cert_dir());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only https and http are allowed, so a URL with another scheme fails in curl.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    // Redirects are not followed: a 3xx answer reaches the caller as its status and body.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Without signals curl cannot use SIGALRM for its timeouts, which a multithreaded program
    // needs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(engineDeadlines().connectMillis));
    // The deadline bounds the whole request, connection included, while the connect timeout above
    // bounds only reaching the server.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadlineMillis));
    if (form != nullptr) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Vellomir");
    // With CURLOPT_NOSIGNAL the library leaves SIGPIPE alone, and OpenSSL writes with write().
    const CURLcode result = [&] {
        const PipeSignalBlock noPipeSignal;
        return curl_easy_perform(curl);
    }();
    // Stays 0 when no answer came, since curl reports no response code then.
    status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // Network-level failures count as temporary, so the caller may try again later.
    if (result != CURLE_OK) {
        outcome.temporary = true;
        outcome.error = std::string("token endpoint: ") + curl_easy_strerror(result);
        // The answer may hold tokens; it is wiped on every path once read.
        Wipe(answer.body);
        return false;
    }
    // Parsing without exceptions: an invalid body becomes a discarded value, tested below.
    json = nlohmann::json::parse(answer.body, nullptr, false);
    Wipe(answer.body);
    if (json.is_discarded() || !json.is_object()) {
        // A non-JSON answer from a 5xx status is temporary; from any other status it is not.
        outcome.temporary = status >= 500;
        outcome.error = "token endpoint: HTTP " + std::to_string(status) + ", no JSON answer";
        return false;
    }
    return true;
}

// POSTs `fields` (with the entry's client id and secret) to `url`; true with the JSON answer
// of an HTTP 200, else false with the endpoint's error code and description in `outcome`.
bool postForm(const std::string& url, const ProxyData& entry, FormFields fields, int deadlineMillis,
              TokenOutcome& outcome, nlohmann::json& json) {
    // Client credentials go into the form body; the secret only when one is set, as a public
    // client has none.
    fields.emplace_back("client_id", &entry.OAuthClientId);
    if (!entry.OAuthClientSecret.empty()) {
        fields.emplace_back("client_secret", &entry.OAuthClientSecret);
    }
    std::string form;
    // A curl handle is needed only for escaping; if it cannot be made the field values are sent
    // empty and the endpoint will refuse them.
    CURL* curl = curl_easy_init();
    for (const auto& [name, value] : fields) {
        // Builds "name=value" pairs joined by '&', e.g.
        // "grant_type=refresh_token&refresh_token=..."; only values are escaped, the names being
        // fixed ASCII.
        form += (form.empty() ? "" : "&") + std::string(name) + "=" +
                (curl != nullptr ? escaped(curl, *value) : std::string());
    }
    curl_easy_cleanup(curl);
    long status = 0;
    const bool answered = exchange(url, &form, deadlineMillis, outcome, status, json);
    // The form holds the secret and tokens, so it is wiped as soon as it is sent.
    Wipe(form);
    if (!answered) {
        return false;
    }
    if (status == 200) {
        return true;
    }
    outcome.code = textField(json, "error");
    const std::string description = textField(json, "error_description");
    // "temporarily_unavailable" is treated as temporary even when the status is below 500.
    outcome.temporary = status >= 500 || outcome.code == "temporarily_unavailable";
    // For example "token endpoint: HTTP 400 invalid_grant (token expired)", or "HTTP 401 error"
    // when the answer names no code.
    outcome.error = "token endpoint: HTTP " + std::to_string(status) + " " +
                    (outcome.code.empty() ? std::string("error") : outcome.code) +
                    (description.empty() ? "" : " (" + description + ")");
    return false;
}

// A form POSTed to the entry's token endpoint, its answer read as tokens.
TokenOutcome postTokenForm(const ProxyData& entry, FormFields fields, int deadlineMillis,
                           std::string& accessToken, long& expiresIn, std::string& refreshToken,
                           std::string* idToken = nullptr) {
    // Returns an outcome with ok false and an error on any failure; the output strings are written
    // only after the HTTP exchange succeeded.
    TokenOutcome outcome;
    nlohmann::json json;
    if (!postForm(entry.OAuthTokenUrl, entry, std::move(fields), deadlineMillis, outcome, json)) {
        return outcome;
    }
    accessToken = textField(json, "access_token");
    if (accessToken.empty()) {
        outcome.error = "token endpoint: HTTP 200 without an access token";
        return outcome;
    }
    // A lifetime past a day, or below zero, comes from a broken or hostile endpoint; taken as it
    // is it would overflow the clock arithmetic of the token cache.
    expiresIn = std::clamp(numberField(json, "expires_in", 3600), 0L,
                           static_cast<long>(limits::kTokenLifetimeMaxSeconds));
    // May be empty: a refresh answer need not carry a new refresh token.
    refreshToken = textField(json, "refresh_token");
    if (idToken != nullptr) {
        *idToken = textField(json, "id_token");
    }
    outcome.ok = true;
    return outcome;
}

} // namespace

TokenOutcome requestAccessToken(const ProxyData& entry, const std::string& refreshToken,
                                int deadlineMillis, std::string& accessToken,
                                long& expiresInSeconds, std::string& newRefreshToken) {
    // Static so the pointer stored in the fields stays valid; the other pointers refer to the
    // caller's arguments, which outlive the call.
    static const std::string kGrant = "refresh_token";
    FormFields fields = {{"grant_type", &kGrant}, {"refresh_token", &refreshToken}};
    // The scope is sent only when the entry has one configured.
    if (!entry.OAuthScope.empty()) {
        fields.emplace_back("scope", &entry.OAuthScope);
    }
    DebugLog("OAuth token request(%s)", entry.OAuthTokenUrl.c_str());
    return postTokenForm(entry, std::move(fields), deadlineMillis, accessToken, expiresInSeconds,
                         newRefreshToken);
}

TokenOutcome requestTokensForCode(const ProxyData& entry, const std::string& code,
                                  const std::string& codeVerifier, const std::string& redirectUri,
                                  int deadlineMillis, std::string& accessToken,
                                  long& expiresInSeconds, std::string& refreshToken,
                                  std::string& idToken) {
    static const std::string kGrant = "authorization_code";
    DebugLog("OAuth code exchange(%s)", entry.OAuthTokenUrl.c_str());
    return postTokenForm(entry,
                         {{"grant_type", &kGrant},
                          {"code", &code},
                          {"code_verifier", &codeVerifier},
                          {"redirect_uri", &redirectUri}},
                         deadlineMillis, accessToken, expiresInSeconds, refreshToken, &idToken);
}

// Asks the OpenID discovery document at the token URL's origin for the device endpoint; "" on any
// failure.
std::string discoverDeviceEndpoint(const std::string& tokenUrl, int deadlineMillis) {
    CURLU* parsed = curl_url();
    char* origin = nullptr;
    // The token URL's path is replaced and its query dropped, so "/oauth2/token?x=1" becomes
    // "/.well-known/openid-configuration" on the same scheme, host and port.
    if (parsed != nullptr &&
        curl_url_set(parsed, CURLUPART_URL, tokenUrl.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_PATH, "/.well-known/openid-configuration", 0) == CURLUE_OK &&
        curl_url_set(parsed, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK) {
        curl_url_get(parsed, CURLUPART_URL, &origin, 0);
    }
    const std::string url = origin != nullptr ? origin : "";
    curl_free(origin);
    curl_url_cleanup(parsed);
    TokenOutcome outcome;
    long status = 0;
    nlohmann::json json;
    if (url.empty() || !exchange(url, nullptr, deadlineMillis, outcome, status, json) ||
        status != 200) {
        return {};
    }
    const std::string device = textField(json, "device_authorization_endpoint");
    // The discovered URL must pass the same scheme rule before it is used.
    return oauthUrlAllowed(device) ? device : std::string();
}

TokenOutcome requestDeviceAuthorization(const ProxyData& entry, const std::string& deviceUrl,
                                        const std::string& scope, int deadlineMillis,
                                        DeviceAuthorization& device) {
    TokenOutcome outcome;
    nlohmann::json json;
    FormFields fields;
    // An empty scope is left out of the form rather than sent empty.
    if (!scope.empty()) {
        fields.emplace_back("scope", &scope);
    }
    DebugLog("OAuth device authorization(%s)", deviceUrl.c_str());
    if (!postForm(deviceUrl, entry, std::move(fields), deadlineMillis, outcome, json)) {
        return outcome;
    }
    device.deviceCode = textField(json, "device_code");
    device.userCode = textField(json, "user_code");
    device.verificationUri = textField(json, "verification_uri");
    if (device.verificationUri.empty()) { // the name some providers still use
        device.verificationUri = textField(json, "verification_url");
    }
    device.verificationUriComplete = textField(json, "verification_uri_complete");
    // A missing lifetime defaults to 0 and so fails the completeness check below, while a missing
    // interval defaults to 5 seconds.
    device.expiresIn = numberField(json, "expires_in", 0);
    device.interval = numberField(json, "interval", 5);
    if (device.deviceCode.empty() || device.userCode.empty() || device.verificationUri.empty() ||
        device.expiresIn <= 0) {
        outcome.error = "device authorization: incomplete answer";
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

// Polls the token endpoint with the device code; a pending authorisation comes back as a failed
// outcome with the endpoint's error code.
TokenOutcome requestTokensForDevice(const ProxyData& entry, const std::string& deviceCode,
                                    int deadlineMillis, std::string& accessToken,
                                    long& expiresInSeconds, std::string& refreshToken) {
    static const std::string kGrant = "urn:ietf:params:oauth:grant-type:device_code";
    return postTokenForm(entry, {{"grant_type", &kGrant}, {"device_code", &deviceCode}},
                         deadlineMillis, accessToken, expiresInSeconds, refreshToken);
}
