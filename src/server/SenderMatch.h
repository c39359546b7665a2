// How a MAIL FROM line chooses its entry. An entry's Domain is a whole address
// ("alice@example.com"), a mail domain ("example.com", which also takes its subdomains), or "*",
// which takes every sender that nothing else takes, the null sender of bounces included. The
// most specific entry wins: an address before a domain, a longer domain before a shorter one,
// the earlier entry of two equal ones. Only when no entry fits that way does the older rule
// apply (the first entry whose Domain the line merely contains), so that settings written for
// it keep working.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

// The sender's address in the text after a MAIL FROM line's colon: what the angle brackets hold
// (less a source route "@a,@b:"), or the first word when there are none. Empty for the null
// sender "<>".
std::string senderAddress(std::string_view text);

// How well the entry's Domain `entryDomain` fits the sender: 0 not at all, higher for a better
// fit (see above). `address` is senderAddress of `text`, the text after the colon.
int senderMatchRank(std::string_view address, std::string_view text, std::string_view entryDomain);
