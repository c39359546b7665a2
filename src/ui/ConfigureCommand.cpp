/*
 * Prints the result of one MailSetupLookup on standard output: runConfigure connects Finished to a
 * handler that prints through Print and quits a local event loop, starts the lookup, and spins the
 * loop until that answer arrives.
 */
#include "ConfigureCommand.h"

#include <cstdio>

#include <QEventLoop>

#include "MailSetupLookup.h"
#include "OAuthPresets.h"

namespace {

// Empty values print nothing; keys are padded to nine columns, the length of the longest,
// "Security:".
void PrintLine(const char* key, const QString& value) {
    if (!value.isEmpty()) {
        std::printf("%-9s %s\n", key, value.toUtf8().constData());
    }
}

void Print(const QString& address, const MailSetup& setup) {
    PrintLine("Address:", address);
    PrintLine("Source:", SourceText(setup, false));
    PrintLine("Domain:", setup.domain);
    PrintLine("User:", setup.user);
    PrintLine("Server:", setup.server);
    PrintLine("Port:", QString::number(setup.port));
    PrintLine("Security:", SecurityName(setup.security));
    PrintLine("Method:", MethodText(setup.method));
    // Any preset index outside the table prints no OAuth lines, and the table is never indexed
    // with it.
    if (setup.oauthPreset >= 0 && setup.oauthPreset < kOAuthPresetCount) {
        const OAuthPreset& preset = kOAuthPresets[setup.oauthPreset];
        PrintLine("OAuth:", QString::fromLatin1(preset.name));
        PrintLine("AuthUrl:", QString::fromLatin1(preset.authUrl));
        PrintLine("TokenUrl:", QString::fromLatin1(preset.tokenUrl));
        PrintLine("Scope:", QString::fromLatin1(preset.scope));
    }
    if (setup.confirmServer) {
        PrintLine("Confirm:", QStringLiteral("the server lies outside the mail domain; make sure "
                                             "it is your provider's before you use it."));
    }
    PrintLine("To do:", ActionText(setup.action, false));
}

} // namespace

int runConfigure(const QString& address) {
    MailSetupLookup lookup;
    QEventLoop loop;
    // Stays 1 unless the handler receives a set-up.
    int status = 1;
    // Connected before Start, so an answer given while Start itself runs is not lost.
    QObject::connect(&lookup, &MailSetupLookup::Finished, &loop,
                     [&](bool found, const MailSetup& setup) {
                         if (found) {
                             Print(address, setup);
                             status = 0;
                         } else {
                             std::printf("Nothing found for %s: no provider table entry, "
                                         "autoconfig document, database entry or SRV record.\n",
                                         address.toUtf8().constData());
                         }
                         loop.quit();
                     });
    if (!lookup.Start(address)) {
        std::fprintf(stderr, "Vellomir: not a mail address: %s\n", address.toUtf8().constData());
        // The loop never runs for a rejected address.
        return 2;
    }
    loop.exec();
    std::fflush(stdout);
    return status;
}
