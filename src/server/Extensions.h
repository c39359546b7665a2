// The upstream's SMTP extensions as the mail client sees them (Extensions.cpp).
#pragma once

#include <string>
#include <vector>

// True when `keyword` (letter case ignored) is among the extensions of an EHLO reply.
bool offersExtension(const std::vector<std::string>& extensions, const char* keyword);
// The answer to the mail client's EHLO after the login on the EHLO hand-over: "250-<server>",
// then the upstream's extensions but AUTH and STARTTLS, one line each, every line LF-ended;
// "250 <server>" alone when none is left.
std::string ehloHandOverReply(const std::string& serverName,
                              const std::vector<std::string>& extensions);
