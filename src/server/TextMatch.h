// Text helpers (TextMatch.cpp) for SMTP lines; letters compare without regard to case.
#pragma once

#include <cstddef>

// The reply codes the proxy waits for from the upstream server.
enum ReplyCode : int {
    ReplyServiceReady = 220,  // the greeting, and the go-ahead for STARTTLS
    ReplyOk = 250,            // EHLO accepted
    ReplyAuthenticated = 235, // the login succeeded
    ReplyAuthChallenge = 334, // the login asks for the next part
};

// The first three bytes as a number, without checking that they are digits.
int replyCode(const char* line);
// True when `line` begins with `word`.
bool isCommand(const char* line, const char* word);
// Where `word` first occurs in `text`, or nullptr; an empty word is never found.
const char* findText(const char* text, const char* word);
// True when the line, less its trailing blanks and control bytes, ends in `domain`.
bool matchTail(const char* line, const char* domain);
// The word after the first space of `line` into `output` (capacity bytes, NUL-ended).
void firstWord(const char* line, char* output, std::size_t capacity);
