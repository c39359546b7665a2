// Reads the outgoing server from an autoconfig document (the "config-v1.1" XML that providers
// publish and that the mail programs' provider database serves).
//
// Pure function; any thread.
#pragma once

#include <optional>

#include <QByteArray>

#include "MailSetup.h"

// The document's first SMTP server that uses TLS (a plain one only when it names no other), with
// its place-holders (%EMAILADDRESS%, %EMAILLOCALPART%, %EMAILDOMAIN%) filled from `address`.
// Nothing when the document is not well-formed or names no SMTP server. The caller sets the
// source and where.
std::optional<MailSetup> ParseAutoconfig(const QByteArray& document, const QString& address);
