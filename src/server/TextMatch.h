// Text helpers (TextMatch.cpp) for SMTP lines; letters compare without regard to case.
#pragma once

#include <cstddef>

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
