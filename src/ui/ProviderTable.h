// The providers most people use, as data of our own: the submission server of each, its TLS
// mode and login, the OAuth endpoints where the provider wants them, and what the user must do
// first. Looked up by the mail domain, or by the domain's mail exchanger for hosted domains.
//
// Pure functions; any thread.
#pragma once

#include <optional>

#include <QString>

#include "MailSetup.h"

// The table's set-up for `domain` (letter case ignored), for the user `address`.
std::optional<MailSetup> TableSetupForDomain(const QString& domain, const QString& address);
// The table's set-up for a domain whose mail exchanger is `mxHost`.
std::optional<MailSetup> TableSetupForMx(const QString& mxHost, const QString& domain,
                                         const QString& address);
// Every provider's name, in table order (for the command line's help and the README).
QStringList TableProviderNames();
