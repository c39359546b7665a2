/*
 * Parses INI text into a list of lines and keeps two indexes into it. sections_ maps each
 * section's matching-form name to its header line and its last key line; keys_ maps "section\nkey"
 * to every line defining that key, in file order. Set and Remove edit, insert or erase single
 * lines, so ToText writes every untouched line back byte for byte, with the file's line end and
 * byte-order mark. Index names and inserted lines are allocated through arena_, which draws on
 * wiping_; wiping_ overwrites each block before freeing it. The static NameKey, ValidName,
 * StoredForm and ValueOf hold the rules for matching names and for writing and reading values.
 */
#include "config/ProfileText.h"
#include "common/Wipe.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkSize = 3;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// to is clamped, so npos means the end; an all-blank range gives an empty string.
std::string Trim(std::string_view text, std::size_t from = 0,
                 std::size_t to = std::string_view::npos) {
    if (to > text.size()) {
        to = text.size();
    }
    while (from < to && IsBlank(text[from])) {
        ++from;
    }
    while (to > from && IsBlank(text[to - 1])) {
        --to;
    }
    return std::string(text.substr(from, to - from));
}

// Only A-Z change; bytes of multibyte UTF-8 are above 127 and stay as they are.
void LowerAscii(std::string& name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::size_t FirstNonBlank(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    return i;
}

// "[name]" with blanks anywhere around; an unclosed bracket still opens a section, named by the
// rest of the line, so that its keys never count as keys of the section before it.
bool SectionOf(std::string_view line, std::string& name) {
    // With no ']' close is npos, which Trim clamps to the line's end; text after ']' is ignored.
    // Example: "  [ Mail ] x" names the section "Mail".
    std::size_t start = FirstNonBlank(line);
    if (start >= line.size() || line[start] != '[') {
        return false;
    }
    std::size_t close = line.find(']', start + 1);
    name = Trim(line, start + 1, close);
    return true;
}

// "key=value"; comments (";" or "#"), section lines and lines without "=" are not keys.
bool KeyOf(std::string_view line, std::string& key) {
    // A key part that is only blanks, as in " =x", makes the line no key.
    std::size_t start = FirstNonBlank(line);
    if (start >= line.size() || line[start] == ';' || line[start] == '#' || line[start] == '[') {
        return false;
    }
    std::size_t equals = line.find('=', start);
    if (equals == std::string_view::npos) {
        return false;
    }
    key = Trim(line, start, equals);
    return !key.empty();
}

} // namespace

void* ProfileText::WipingResource::do_allocate(std::size_t bytes, std::size_t alignment) {
    // The aligned new here pairs with the aligned delete in do_deallocate.
    return ::operator new(bytes, std::align_val_t(alignment));
}

void ProfileText::WipingResource::do_deallocate(void* memory, std::size_t bytes,
                                                std::size_t alignment) {
    // Every block is overwritten before it goes back to the heap.
    Wipe(memory, bytes);
    ::operator delete(memory, std::align_val_t(alignment));
}

void ProfileText::IndexName(std::string& into, std::string_view section, std::string_view key) {
    // into is assigned rather than returned, so the constructor's loop reuses one buffer for every
    // key line.
    into.assign(section).append(1, '\n').append(key);
}

ProfileText::ProfileText(const std::string& text) : arena_(&wiping_) {
    std::size_t start = 0;
    // Text shorter than the mark compares unequal, so it has no mark.
    if (text.compare(0, kByteOrderMarkSize, kByteOrderMark) == 0) {
        byteOrderMark_ = true;
        start = kByteOrderMarkSize;
    }
    std::size_t first = text.find('\n', start);
    // The style comes from the first line alone: CR LF only when a CR stands right before its LF.
    // An empty first line, or a file without LF, counts as LF.
    crlf_ = first != std::string::npos && first > start && text[first - 1] == '\r';
    // At most one key per line: the index never grows in steps while the file is read.
    keys_.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    Section* current = nullptr;
    std::string currentName;
    std::string name;
    std::string indexName;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
        // Only a CR LF file's line ends lose their CR: in an LF file a CR stays part of its line,
        // so a foreign line that ends in CRs is written back exactly as it was.
        if (crlf_ && end > start && text[end - 1] == '\r') {
            --end;
        }
        // Each line is appended before it is classified, so every line, key or not, is kept for
        // ToText.
        Line line = lines_.emplace(lines_.end(), text.data() + start, end - start);
        if (SectionOf(*line, name)) {
            LowerAscii(name);
            // A repeated header stays as a line, but current becomes null: keys under it and keys
            // before any header are never indexed, and Set never edits them.
            current = nullptr;
            if (sections_.find(std::string_view(name)) == sections_.end()) {
                current = &sections_.try_emplace(std::pmr::string(name, &arena_)).first->second;
                current->header = line;
                // lastKey starts at the header, so the first key added to an empty section goes
                // right after it.
                current->lastKey = line;
                currentName = name;
            }
        } else if (current != nullptr && KeyOf(*line, name)) {
            LowerAscii(name);
            IndexName(indexName, currentName, name);
            auto lines = keys_.find(std::string_view(indexName));
            if (lines == keys_.end()) {
                lines = keys_.try_emplace(std::pmr::string(indexName, &arena_)).first;
            }
            // Duplicates all join the list. front() is the first one in the file, and it is the
            // one reads use and Set edits.
            lines->second.push_back(line);
            current->lastKey = line;
        }
        start = next;
    }
}

// Returns a pointer just past the first '=' of the first defining line, valid until that line
// changes or the document goes. Leading blanks, quotes and, in an LF file, a trailing CR remain
// for ValueOf to handle.
const char* ProfileText::RawValue(const std::string& section, const std::string& key) const {
    std::string indexName;
    IndexName(indexName, NameKey(section), NameKey(key));
    auto lines = keys_.find(std::string_view(indexName));
    if (lines == keys_.end()) {
        return nullptr;
    }
    const std::pmr::string& line = *lines->second.front();
    return line.c_str() + line.find('=') + 1;
}

void ProfileText::Set(const std::string& section, const std::string& key,
                      const std::string& stored) {
    const std::string sectionKey = NameKey(section);
    auto found = sections_.find(std::string_view(sectionKey));
    if (found == sections_.end()) {
        // A new section is set off by one blank line unless the last line is already blank.
        if (!lines_.empty() && !Trim(lines_.back()).empty()) {
            lines_.emplace_back();
        }
        found = sections_.try_emplace(std::pmr::string(sectionKey, &arena_)).first;
        // The header keeps the caller's spelling, trimmed; only the index uses the lowercased
        // name.
        found->second.header = lines_.emplace(lines_.end(), '[' + Trim(section) + ']');
        found->second.lastKey = found->second.header;
    }
    Section& target = found->second;
    std::string indexName;
    IndexName(indexName, sectionKey, NameKey(key));
    auto lines = keys_.find(std::string_view(indexName));
    if (lines != keys_.end()) {
        // Keep the line's own spelling of the key and its spacing around "=".
        std::pmr::string& line = *lines->second.front();
        // Example: with stored "587", "Port = 25" becomes "Port = 587". The key's spelling and the
        // blanks after '=' stay, and later duplicate lines keep their old values.
        std::size_t keep = line.find('=') + 1;
        while (keep < line.size() && IsBlank(line[keep])) {
            ++keep;
        }
        line.replace(keep, std::string::npos, stored);
        return;
    }
    // Built in place: a temporary std::string of it would leave a password on the heap.
    std::pmr::string line(&arena_);
    const std::string name = Trim(key);
    line.reserve(name.size() + 1 + stored.size());
    line.append(name).append(1, '=').append(stored);
    // The new line goes right after the section's last key, ahead of any trailing comments, and
    // becomes lastKey, so keys added in a row keep their order.
    target.lastKey = lines_.insert(std::next(target.lastKey), std::move(line));
    keys_.try_emplace(std::pmr::string(indexName, &arena_)).first->second.push_back(target.lastKey);
}

// Every line defining the key goes, duplicates included. Going from the last one back keeps
// lastKey right: if it moves onto an earlier duplicate, that duplicate is removed next and lastKey
// moves back again.
bool ProfileText::Remove(const std::string& section, const std::string& key) {
    const std::string sectionKey = NameKey(section);
    std::string indexName;
    IndexName(indexName, sectionKey, NameKey(key));
    auto lines = keys_.find(std::string_view(indexName));
    if (lines == keys_.end()) {
        return false;
    }
    // The section must exist, because a key is only ever indexed under a name already in
    // sections_.
    Section& target = sections_.find(std::string_view(sectionKey))->second;
    for (auto line = lines->second.rbegin(); line != lines->second.rend(); ++line) {
        if (*line == target.lastKey) {
            target.lastKey = LastKeyBefore(*line, target);
        }
        lines_.erase(*line);
    }
    keys_.erase(lines);
    return true;
}

ProfileText::Line ProfileText::LastKeyBefore(Line line, const Section& section) {
    // Usually the line just before; only comments and blank lines are stepped over.
    std::string name;
    while (line != section.header) {
        --line;
        if (line == section.header || KeyOf(*line, name)) {
            break;
        }
    }
    return line;
}

// Every line gets a line end, the last included. Example: "a=1" with no line end comes back as
// "a=1\n".
std::string ProfileText::ToText() const {
    const char* eol = crlf_ ? "\r\n" : "\n";
    std::size_t size = byteOrderMark_ ? kByteOrderMarkSize : 0;
    for (const std::pmr::string& line : lines_) {
        // The sum is exact, so the reserve below is the only allocation.
        size += line.size() + std::strlen(eol);
    }
    // Built in one allocation: growing would leave copies of passwords in freed memory.
    std::string text;
    text.reserve(size);
    if (byteOrderMark_) {
        text += kByteOrderMark;
    }
    for (const std::pmr::string& line : lines_) {
        text.append(line.data(), line.size());
        text += eol;
    }
    return text;
}

std::string ProfileText::NameKey(const std::string& name) {
    std::string key = Trim(name);
    LowerAscii(key);
    return key;
}

bool ProfileText::ValidName(const std::string& written, bool isKey) {
    const std::string name = Trim(written);
    // The three-character string includes NUL, which a plain literal would end at.
    if (name.empty() || name.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return false;
    }
    if (isKey) {
        // A key starting with '[', ';' or '#' would read back as a section or a comment, and an
        // '=' in it would end it early; a ']' would end a section's header.
        return name.find('=') == std::string::npos && name[0] != '[' && name[0] != ';' &&
               name[0] != '#';
    }
    return name.find(']') == std::string::npos;
}

std::string ProfileText::StoredForm(const std::string& value) {
    // A value must fit on one line, so it is cut at the first CR, LF or NUL. Example: "a\nb" is
    // stored as "a".
    std::string text = value.substr(0, value.find_first_of(std::string("\r\n\0", 3)));
    bool blankEdge = !text.empty() && (IsBlank(text.front()) || IsBlank(text.back()));
    // Examples: " x" becomes "\" x\"". "\"q\"" becomes "\"\"q\"\"", so that ValueOf gives back
    // "\"q\"" rather than q.
    bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    if (blankEdge || quoted) {
        return '"' + text + '"';
    }
    return text;
}

std::string ProfileText::ValueOf(const char* raw) {
    std::string value = Trim(std::string_view(raw, std::strcspn(raw, "\r")));
    // One pair is removed, and only when both ends carry a quote.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}
