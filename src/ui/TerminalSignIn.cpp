// --sign-in: the OAuth sign-in of an XOAUTH2 entry from a terminal. The device grant where the
// provider offers it (the user approves on any device with a browser); otherwise the entry
// dialog's sign-in, its authorization page printed instead of opened, and the redirected
// address also taken when pasted (a browser on another machine cannot reach this loopback).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>

#include "Limits.h"
#include "OAuthPresets.h"
#include "OAuthSignIn.h"
#include "TerminalCommands.h"
#include "common/Wipe.h"
#include "config/Inifile.h"
#include "server/OAuthTokens.h"

namespace {

// Microsoft gives a refresh token only for offline access.
std::string DeviceScope(const ProxyData& entry, bool microsoft) {
    std::string scope = entry.OAuthScope;
    // The padding spaces make this match whole words only. "openid offline_access" is left alone,
    // "openid" becomes "openid offline_access", and an empty scope becomes "offline_access".
    if (microsoft && (" " + scope + " ").find(" offline_access ") == std::string::npos) {
        scope += scope.empty() ? "offline_access" : " offline_access";
    }
    return scope;
}

// Asks for a device code and prints where to enter it. It then polls the token endpoint until it
// gets a token, a final refusal or the deadline. It returns true only with a non-empty refresh
// token; otherwise why holds the reason.
bool DeviceSignIn(const ProxyData& entry, const std::string& deviceUrl, bool microsoft,
                  std::string& refresh, std::string& why) {
    DeviceAuthorization device;
    TokenOutcome outcome = requestDeviceAuthorization(
        entry, deviceUrl, DeviceScope(entry, microsoft), limits::kReplyMillis, device);
    if (!outcome.ok) {
        why = outcome.error;
        return false;
    }
    Say("To sign in, open " + device.verificationUri +
        " in a browser on any device and enter "
        "the code " +
        device.userCode);
    if (!device.verificationUriComplete.empty()) {
        Say("(or open " + device.verificationUriComplete + ")");
    }
    Say("Waiting for the sign-in...");
    using Clock = std::chrono::steady_clock;
    // The deadline is the shorter of the provider's lifetime and kDeviceSignInMaxSeconds.
    const auto end = Clock::now() + std::chrono::seconds(std::min(device.expiresIn,
                                                                  limits::kDeviceSignInMaxSeconds));
    // The polling interval is kept between one second and kDevicePollMaxSeconds, whatever the
    // provider asked for.
    long interval = std::clamp(device.interval, 1L, limits::kDevicePollMaxSeconds);
    std::string access;
    bool ok = false;
    // Stops before a sleep that would end past the deadline: with 5 seconds to wait and 3 left, no
    // further poll is made.
    while (!ok && Clock::now() + std::chrono::seconds(interval) < end) {
        std::this_thread::sleep_for(std::chrono::seconds(interval));
        long expiresIn = 0;
        outcome = requestTokensForDevice(entry, device.deviceCode, limits::kReplyMillis, access,
                                         expiresIn, refresh);
        // Only the refresh token is kept; the access token is wiped at once.
        Wipe(access);
        if (outcome.ok) {
            ok = true;
        } else if (outcome.code == "slow_down") {
            // slow_down adds five seconds, up to the maximum.
            interval = std::min(interval + 5, limits::kDevicePollMaxSeconds);
        } else if (outcome.code != "authorization_pending" && !outcome.temporary) {
            break; // denied, expired, or a client the provider refuses
        }
    }
    Wipe(device.deviceCode);
    if (!ok) {
        // When the loop never polled, outcome is still the device request's own success. So that
        // case and a sign-in still pending both count as expiry.
        why = outcome.ok || outcome.code == "authorization_pending" ? "the code expired"
                                                                    : outcome.error;
        return false;
    }
    // A grant without a refresh token is a failure here, since there is nothing to store.
    if (refresh.empty()) {
        why = "the provider gave no refresh token (the scope needs offline access)";
        return false;
    }
    return true;
}

bool BrowserSignIn(const ProxyData& entry, std::string& refresh, std::string& why) {
    OAuthSignIn signIn;
    QString problem;
    // Returns at once when the sign-in cannot start; problem then holds why.
    if (!signIn.Start(entry, problem, false)) {
        why = problem.toStdString();
        return false;
    }
    Say("Open this address in a browser and sign in:");
    Say(signIn.AuthorizationAddress().toString(QUrl::FullyEncoded).toStdString());
    Say("Waiting for the browser to come back to this machine. With a browser on another "
        "machine, paste the address its page shows after the sign-in here:");
    // A nested event loop runs the sign-in and the standard-input notifier until Finished quits
    // it.
    QEventLoop loop;
    bool ok = false;
    // ok, refresh and why are set before the loop quits, so they are final when exec returns.
    QObject::connect(&signIn, &OAuthSignIn::Finished, &loop,
                     [&](bool done, const QString& message, const std::string& token) {
                         ok = done;
                         if (done) {
                             refresh = token;
                         } else {
                             why = message.toStdString();
                         }
                         loop.quit();
                     });
    // The pasted address, line by line; at the end of the input the loopback alone is waited for.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // On end of input or a read error the notifier is turned off, so it stops firing and only
        // the loopback can finish the sign-in.
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(buffer, got);
        // Each complete line is taken; a partial line stays in pending for the next read.
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QString text = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            // Blank lines are skipped; an address TakePastedRedirect refuses gets the hint.
            if (!text.isEmpty() && !signIn.TakePastedRedirect(text)) {
                Say("That is not the address of this sign-in's redirect; paste it whole.");
            }
        }
        // Text without a newline that grows past kRedirectRequestMax is dropped instead of being
        // kept.
        if (pending.size() > limits::kRedirectRequestMax) {
            pending.clear();
        }
    });
    loop.exec();
    return ok;
}

// The new refresh token into the entry as the settings file holds it now, and the keyring when
// it keeps the secrets; read back, so a save that failed is not reported as done.
bool StoreRefreshToken(ProxyData entry, const std::string& refresh, SecretsKeeper& keeper,
                       std::string& why) {
    entry.OAuthRefresh = refresh;
    entry.SecretProblem.clear();
    // The entry is saved to the settings file and replaced in the list before the keyring is
    // written.
    entry.Save();
    proxyList().Replace(entry);
    // With the keyring in use, the result of its write is the check.
    if (iniFile().Keyring != 0) {
        const QString problem = keeper.AfterTokenRotated(entry);
        why = problem.toStdString();
        return problem.isEmpty();
    }
    ProxyData check;
    // Init reads the entry at this index again, so a mismatch means the file did not take the
    // token.
    check.Init(entry.Index);
    if (check.OAuthRefresh != refresh) {
        why = "cannot save " + iniFile().Path;
        return false;
    }
    return true;
}

} // namespace

int RunSignIn(const std::string& domain) {
    ProxyData entry;
    std::unique_ptr<SecretsKeeper> keeper;
    if (!LoadEntryFor(domain, entry, keeper)) {
        return 2;
    }
    // Only an XOAUTH2 entry with a token URL and a client id can sign in; anything else gives exit
    // status 2.
    if (entry.Method != MethodXoauth2 || entry.OAuthTokenUrl.empty() ||
        entry.OAuthClientId.empty()) {
        std::fprintf(stderr,
                     "vellomir: the entry for %s is not XOAUTH2 with a token URL and client id\n",
                     entry.Domain.c_str());
        return 2;
    }
    const DeviceGrant grant = DeviceGrantFor(entry.OAuthTokenUrl);
    // When the preset asks for discovery, the endpoint comes from the provider; otherwise it is
    // the preset's own URL. An empty result means no device grant.
    const std::string deviceUrl =
        grant.ask ? discoverDeviceEndpoint(entry.OAuthTokenUrl, limits::kDiscoveryMillis)
                  : grant.url;
    std::string refresh;
    std::string why;
    bool ok = false;
    if (!deviceUrl.empty()) {
        // !grant.ask marks a preset device URL, and only then is offline_access added to the
        // scope.
        ok = DeviceSignIn(entry, deviceUrl, !grant.ask, refresh, why);
    } else if (entry.OAuthAuthUrl.empty()) {
        why = "the entry has no authorization URL";
    } else {
        ok = BrowserSignIn(entry, refresh, why);
    }
    // The token is stored only after a successful sign-in; why keeps the first failure.
    ok = ok && StoreRefreshToken(entry, refresh, *keeper, why);
    // Wiped whether or not the sign-in and the store succeeded.
    Wipe(refresh);
    if (!ok) {
        std::fprintf(stderr, "vellomir: sign-in failed: %s\n", why.c_str());
        return 1;
    }
    Say("Signed in as " + entry.User + "; the refresh token is stored" +
        (iniFile().Keyring != 0 ? " in the keyring." : " in " + iniFile().Path + "."));
    return 0;
}
