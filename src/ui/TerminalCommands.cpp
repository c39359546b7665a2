/*
 * Shared helpers of the terminal commands and the connection test. LoadEntryFor loads the
 * settings, builds a SecretsKeeper, reads the keyring and finds the entry by domain.
 * RunConnectionTest then runs the upstream test with each protocol line echoed. It stores any
 * refresh token rotated meanwhile through StoreRotatedTokens and prints the outcome with a hint.
 * The keeper is handed back to the caller so it outlives the later keyring calls.
 */
#include "TerminalCommands.h"

#include <atomic>
#include <cstdio>
#include <strings.h>

#include "config/Inifile.h"
#include "server/EngineEvents.h"
#include "server/EngineStart.h"
#include "server/Server.h"

void Say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

bool LoadEntryFor(const std::string& domain, ProxyData& entry,
                  std::unique_ptr<SecretsKeeper>& keeper) {
    // No trace set-up: a running proxy may be writing the same log file, and opening it here
    // would empty it.
    iniFile().Load();
    // Created after Load, so LoadAtStart sees the Keyring option just read.
    keeper = std::make_unique<SecretsKeeper>();
    // Runs before the scan, so the entry copied out already holds its keyring secrets. Its problem
    // is reported only once the entry is found.
    const QString problem = keeper->LoadAtStart();
    const bool found = proxyList().Scan(
        [&domain](const ProxyData& candidate) {
            // Compared without case: example.com matches Example.COM.
            return ::strcasecmp(candidate.Domain.c_str(), domain.c_str()) == 0;
        },
        entry);
    if (!found) {
        std::fprintf(stderr, "vellomir: no entry for %s in %s\n", domain.c_str(),
                     iniFile().Path.c_str());
        return false;
    }
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "vellomir: %s\n", problem.toLocal8Bit().constData());
    }
    return true;
}

void StoreRotatedTokens(SecretsKeeper& keeper) {
    // Every other event is dropped here; only rotated tokens are acted on.
    engineTakeEvents([](const EngineEvent&) {},
                     [&keeper](const ProxyData& stored) {
                         const QString problem = keeper.AfterTokenRotated(stored);
                         if (!problem.isEmpty()) {
                             std::fprintf(stderr, "vellomir: %s\n",
                                          problem.toLocal8Bit().constData());
                         }
                     });
}

int RunConnectionTest(const std::string& domain) {
    ProxyData entry;
    std::unique_ptr<SecretsKeeper> keeper;
    if (!LoadEntryFor(domain, entry, keeper)) {
        return 2;
    }
    Say("Testing " + entry.SMTP + ":" + std::to_string(entry.Port) + " for " + entry.Domain);
    // Never set, so the test always runs to its end.
    const std::atomic<bool> cancel{false};
    std::string lastReply;
    const ConnectionTestResult result =
        testUpstream(entry, cancel, [&lastReply](bool sent, const std::string& line) {
            Say((sent ? "C: " : "S: ") + line);
            if (!sent) {
                lastReply = line;
            }
        });
    // A provider that rotates refresh tokens voided the stored one with the test's request.
    StoreRotatedTokens(*keeper);
    if (result.ok) {
        Say("OK: " + result.summary);
        return 0;
    }
    // The hint of the notifications, for the outcome or else the server's last reply.
    FailureHint hint = failureHintFor(result.summary);
    if (hint == FailureHint::None) {
        hint = failureHintFor(lastReply);
    }
    const std::string words = hintText(hint);
    // With a hint, this prints "FAILED: summary - hint text"; with none, the dash and hint are
    // left out.
    Say("FAILED: " + result.summary + (words.empty() ? "" : " - " + words));
    return 1;
}
