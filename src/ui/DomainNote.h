// The entry dialog's note on the domain typed: what "*" and a whole address do, and a warning
// when another entry has the same domain (the sender then always goes to the first of them).
//
// Pure function; any thread.
#pragma once

#include <string>
#include <vector>

#include <QString>

// `domains` are those of every entry in list order; `ownIndex` is the entry being edited (-1 or
// past the end for a new one). Empty when there is nothing to say.
QString DomainNote(const QString& domain, const std::vector<std::string>& domains, int ownIndex);
