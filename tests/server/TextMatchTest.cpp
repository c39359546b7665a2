// The comparisons that pick commands, replies and entries out of lines.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "server/Server.h"

namespace {

// The rows show that trailing bytes up to space and from 0x80 on are skipped before a case-blind
// comparison. A "." is not skipped, so "example.com." fails. An empty domain matches any line.
TEST(TextMatch, MatchTailComparesTheLineEndWithoutCase) {
    struct Row {
        const char* line;
        const char* domain;
        bool matches;
    };
    const Row rows[] = {
        {"EHLO mail.example.com  ", "EXAMPLE.COM", true},
        {"EHLO example.org", "example.com", false},
        {"EHLO myexample.com", "example.com", true}, // no word boundary is required
        {"EHLO example.com\t\x01", "example.com", true},
        {"EHLO example.com\xa0\xff", "example.com", true}, // high bytes count as blanks at the end
        {"EHLO example.com.", "example.com", false},
        {"anything", "", true},
        {"", "", true},
        {"", "example.com", true}, // a line shorter than the domain only needs its own bytes equal
        {"com", "example.com", true},
        {"xcom", "example.com", false},
        {"EHLO host", "example.com", false},
    };
    for (const Row& row : rows) {
        // Both texts are streamed so that a failing row names itself.
        EXPECT_EQ(matchTail(row.line, row.domain), row.matches) << row.line << " / " << row.domain;
    }
}

// The search ignores case and returns a pointer to the first match, or nullptr. An empty word
// gives nullptr. With "aaab" and "aab" the match is at 1, so a partial match at 0 does not hide
// the one that starts right after it.
TEST(TextMatch, FindTextFindsTheFirstPlaceWithoutCase) {
    struct Row {
        const char* text;
        const char* word;
        int position; // -1: not found
    };
    const Row rows[] = {
        {"<a@mail.Example.COM>", "example.com", 8},
        {"<a@example.com> SIZE=10", "EXAMPLE.com", 3},
        {"aaab", "aab", 1},
        {"abc", "", -1},
        {"", "a", -1},
        {"ab", "abc", -1},
        {"LOGIN PLAIN CRAM-MD5", "cram-md5", 12},
    };
    for (const Row& row : rows) {
        const char* found = findText(row.text, row.word);
        const int position = found == nullptr ? -1 : static_cast<int>(found - row.text);
        EXPECT_EQ(position, row.position) << row.text << " / " << row.word;
    }
}

// Only the word's length in bytes is compared, ignoring case. "helox" therefore passes as HELO,
// while "HEL" is too short. "250 " and "250-" differ in the fourth byte.
TEST(TextMatch, IsCommandComparesOnlyTheWordsLength) {
    struct Row {
        const char* line;
        const char* word;
        bool is;
    };
    const Row rows[] = {
        {"HELO host", "helo", true},
        {"helox", "helo", true},
        {"HEL", "helo", false},
        {"MAIL FROM:<a@b>", "mail from:", true},
        {"MAIL FROM :<a@b>", "mail from:", false},
        {"250-auth login", "250-AUTH", true},
        {"250 AUTH LOGIN", "250-AUTH", false},
        {"", "", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isCommand(row.line, row.word), row.is) << row.line << " / " << row.word;
    }
}

// The word starts after the command and its spaces, and ends at the next space or tab.
TEST(TextMatch, FirstWordIsTheArgumentAfterTheFirstSpaces) {
    struct Row {
        const char* line;
        const char* word;
    };
    const Row rows[] = {
        {"EHLO host.example.com", "host.example.com"},
        {"HELO    spaced  more", "spaced"},
        {"HELO", ""},
        {"HELO ", ""},
        {"HELO a\tb", "a"},
        {"HELO \xe3\x81\x82x y", "\xe3\x81\x82x"}, // bytes from 0x80 on belong to the word
    };
    for (const Row& row : rows) {
        char word[2048];
        firstWord(row.line, word, sizeof word);
        EXPECT_STREQ(word, row.word) << row.line;
    }
    // A four-byte buffer holds three bytes and the terminator, so "abcdef" is cut to "abc".
    char small[4];
    firstWord("HELO abcdef", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

// The code is (b0-'0')*100 + (b1-'0')*10 + (b2-'0'), and missing bytes count as 0. So "2" gives
// 200 - 480 - 48, which is 200 - 48*11.
TEST(TextMatch, ReplyCodeTakesThreeBytesUnchecked) {
    struct Row {
        const char* line;
        int code;
    };
    const Row rows[] = {
        {"220 ready", 220},
        {"250-AUTH", 250},
        {"334 ", 334},
        {"235", 235},
        {"2x0", 200 + ('x' - '0') * 10},
        {"", -48 * 111},
        {"2", 200 - 48 * 11},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(replyCode(row.line), row.code) << row.line;
    }
}

// An empty setting is valid and stays empty. Exactly 64 hex digits, optionally in colon-separated
// pairs, come out lowercase without colons. Anything else is refused and the output is emptied.
TEST(TlsSettings, FingerprintIgnoresColonsAndCaseAndRefusesAnythingElse) {
    const std::string hex(64, 'a');
    std::string colons;
    // Builds "AA:AA:…": 32 uppercase pairs, which must normalise to the same 64 'a' digits.
    for (std::size_t i = 0; i < 64; i += 2) {
        colons += (i ? ":" : "") + std::string("AA");
    }
    const std::tuple<std::string, bool, std::string> rows[] = {
        {"", true, ""},
        {hex, true, hex},
        {colons, true, hex},
        {hex.substr(1), false, ""},       // 63 digits
        {hex + "a", false, ""},           // 65 digits
        {hex.substr(1) + "g", false, ""}, // not hex
        {"sha256:" + hex, false, ""},
    };
    for (const auto& [setting, valid, normalised] : rows) {
        // Starting from "x" shows that every call overwrites the output, even when it refuses the
        // setting.
        std::string out = "x";
        EXPECT_EQ(normaliseFingerprint(setting, out), valid) << setting;
        EXPECT_EQ(out, normalised) << setting;
    }
}

} // namespace
