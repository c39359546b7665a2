// The command line's "--configure ADDRESS": looks up the set-up of a mail address as the entry
// dialog does and prints what it found on standard output, nothing saved.
//
// Needs a QCoreApplication; runs its own event loop until the lookup ends.
#pragma once

#include <QString>

// Exit status: 0 found, 1 nothing found, 2 not a mail address.
int runConfigure(const QString& address);
