// The terminal commands of the command line, for a machine without a desktop: each reads the
// settings file in the working directory (and the keyring when Keyring=1), does its job for one
// entry and gives the exit status. What they print never holds a password or token.
//
// Main thread, with a QCoreApplication and no proxy running in this process.
#pragma once

#include <memory>
#include <string>

#include "SecretsKeeper.h"
#include "config/Proxydata.h"

// --test DOMAIN: the connection test of the entry, its lines on standard output ("C: " sent, the
// credentials as "***", "S: " received), then "OK: ..." or "FAILED: ..." with the hint of the
// notifications where one fits. 0 on success, 1 on failure, 2 when there is no such entry.
int RunConnectionTest(const std::string& domain);
// --sign-in DOMAIN: signs in for the XOAUTH2 entry with the device grant where the provider
// offers it, else through the authorization page (a browser here, or the redirected address
// pasted into the terminal), and stores the refresh token. 0 when stored, 1 when the sign-in
// failed, 2 when there is no such entry or it is not XOAUTH2.
int RunSignIn(const std::string& domain);

// The settings read and the entry for `domain` (letters compared without case) found, with its
// secrets; `keeper` then serves the keyring. False, told on standard error, when it cannot.
bool LoadEntryFor(const std::string& domain, ProxyData& entry,
                  std::unique_ptr<SecretsKeeper>& keeper);
// Stores refresh tokens the engine rotated meanwhile (a token request during a test).
void StoreRotatedTokens(SecretsKeeper& keeper);
// One line on standard output, at once.
void Say(const std::string& text);
