/*
 * Keeps one settings file's waiting writes in memory and reads through them. Write and Remove go
 * through Record into the ordered changes_ list, and latest_ indexes those changes by the matching
 * form of section and key. Read and Has consult that index before the file; otherwise they take a
 * ProfileText parsed by LoadDisk, which stays in view_ only while HoldDiskView calls outnumber
 * ReleaseDiskView calls. Flush rereads the file, replays every change in order onto the fresh
 * parse and hands the text to privatefile::Replace. Whether or not that works, the changes and any
 * held view are then dropped, and buffers that held file text are wiped once used.
 */
#include "config/ProfileFile.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Limits.h"
#include "common/Wipe.h"
#include "config/PrivateFile.h"
#include "config/ProfileText.h"
#include "diag/Proginit.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Record accepts only names without line breaks, so every recorded string holds exactly one
// newline and maps back to one pair. NameKey trims and lowercases, so "[Mail] User" and "[mail]
// user " share one entry.
std::string LookupKey(const std::string& section, const std::string& key) {
    return ProfileText::NameKey(section) + '\n' + ProfileText::NameKey(key);
}

} // namespace

ProfileFile::ProfileFile() = default;

ProfileFile::ProfileFile(std::string path) : path_(std::move(path)) {}

// Writes never flushed are wiped and discarded here, not saved.
ProfileFile::~ProfileFile() {
    DropChanges();
}

void ProfileFile::SetPath(std::string path) {
    if (path == path_) {
        return;
    }
    // The waiting writes belong to the old file. Flush's result is ignored because a failed Flush
    // drops them anyway.
    Flush();
    path_ = std::move(path);
    // The view, the once-per-path warning and the once-per-path cleanup of leftovers all belong to
    // the old path, so each starts over. viewHolds_ is kept, so the next read under a hold loads
    // the new file.
    view_.reset();
    exposureTraced_ = false;
    leftoversRemoved_ = false;
}

std::unique_ptr<ProfileText> ProfileFile::LoadDisk() {
    std::string text;
    privatefile::ReadOutcome outcome = privatefile::Read(path_, text);
    if (!outcome.ok) {
        // Unreadable: every key reads as missing, and no save may replace what we cannot see.
        DebugLogEarly("IniReadError(%s): %s", path_.c_str(), outcome.error.c_str());
        // tooLarge_ only ever turns on; not even SetPath clears it.
        tooLarge_ = tooLarge_ || outcome.tooLarge;
    } else if (outcome.exposed && !exposureTraced_) {
        // Set before tracing so the warning appears once. A successful Flush clears it, and so
        // does SetPath.
        exposureTraced_ = true;
        DebugLogEarly("IniModeWarning(%s): other users can read it; the next save makes it 0600",
                      path_.c_str());
    }
    // The parse copies each line out of text, so wiping text afterwards leaves the document
    // intact.
    auto parsed = std::make_unique<ProfileText>(text);
    Wipe(text);
    return parsed;
}

void ProfileFile::HoldDiskView() {
    ++viewHolds_;
}

void ProfileFile::ReleaseDiskView() {
    // Extra releases are ignored; the view goes only when the last nested hold is released.
    if (viewHolds_ > 0 && --viewHolds_ == 0) {
        view_.reset();
    }
}

std::string ProfileFile::Read(const std::string& section, const std::string& key,
                              std::size_t maxLength) {
    std::string value;
    // A waiting change wins over the disk. Example: Write("mail","port","25") followed by
    // Read("MAIL"," Port ") gives "25" while the file is untouched.
    auto waiting = latest_.find(LookupKey(section, key));
    if (waiting != latest_.end()) {
        const Change& change = changes_[waiting->second];
        // A waiting removal reads as "", just like a missing key. ValueOf undoes StoredForm: " a"
        // is stored as "\" a\"" and read back as " a".
        value = change.stored ? ProfileText::ValueOf(change.stored->c_str()) : "";
    } else {
        // A held view is read once; without a hold the file is read for this value alone.
        if (!view_) {
            view_ = LoadDisk();
        }
        const char* raw = view_->RawValue(section, key);
        value = raw != nullptr ? ProfileText::ValueOf(raw) : "";
        if (viewHolds_ == 0) {
            view_.reset();
        }
    }
    // The cut comes after unquoting, so maxLength counts bytes of the value, not its quotes.
    if (value.size() > maxLength) {
        value.resize(maxLength);
    }
    return value;
}

bool ProfileFile::Has(const std::string& section, const std::string& key) {
    auto waiting = latest_.find(LookupKey(section, key));
    if (waiting != latest_.end()) {
        // A waiting Write makes the key present even with an empty value; a waiting Remove hides
        // it whatever the file holds.
        return changes_[waiting->second].stored.has_value();
    }
    if (!view_) {
        view_ = LoadDisk();
    }
    const bool found = view_->RawValue(section, key) != nullptr;
    if (viewHolds_ == 0) {
        view_.reset();
    }
    return found;
}

void ProfileFile::Record(Change change) {
    // A refused name is traced and dropped before it reaches Flush. Earlier changes to the same
    // key stay in changes_ and are replayed in order; latest_ just points at the newest.
    if (!ProfileText::ValidName(change.section, false) ||
        !ProfileText::ValidName(change.key, true)) {
        DebugLog("IniBadName([%s] %s)", change.section.c_str(), change.key.c_str());
        return;
    }
    latest_[LookupKey(change.section, change.key)] = changes_.size();
    changes_.push_back(std::move(change));
}

void ProfileFile::Write(const std::string& section, const std::string& key,
                        const std::string& value) {
    Record({section, key, ProfileText::StoredForm(value)});
}

void ProfileFile::Remove(const std::string& section, const std::string& key) {
    Record({section, key, std::nullopt});
}

bool ProfileFile::Flush() {
    // With nothing waiting there is no disk access, and the result is success.
    if (changes_.empty()) {
        return true;
    }
    std::string text;
    // The file is read anew instead of reusing view_, so keys edited outside since the view was
    // taken survive the save.
    privatefile::ReadOutcome outcome = privatefile::Read(path_, text);
    bool ok = outcome.ok;
    if (!ok) {
        // Replacing a file we could not read would throw away everything in it but our writes.
        DebugLog("IniWriteError(%s): existing file unreadable: %s", path_.c_str(),
                 outcome.error.c_str());
    } else {
        ProfileText document(text);
        Wipe(text);
        bool changed = false;
        for (const Change& change : changes_) {
            if (change.stored) {
                document.Set(change.section, change.key, *change.stored);
                changed = true;
            } else {
                // Any Set counts as a change, but a removal counts only when the key existed. A
                // batch that only removes absent keys therefore writes nothing and returns true.
                changed = document.Remove(change.section, change.key) || changed;
            }
        }
        if (changed) {
            // Runs before the first replacement for this path only; a failed Replace still counts
            // as cleaned.
            if (!leftoversRemoved_) {
                privatefile::RemoveLeftovers(path_);
                leftoversRemoved_ = true;
            }
            std::string saved = document.ToText();
            std::string error;
            ok = privatefile::Replace(path_, saved, beforeRename_, error);
            Wipe(saved);
            if (!ok) {
                DebugLog("IniWriteError(%s): %s", path_.c_str(), error.c_str());
            } else if (!error.empty()) {
                DebugLog("IniSyncError(%s): %s", path_.c_str(), error.c_str());
            }
            // A successful save made the file owner-only, so the exposure warning may fire again
            // if the file becomes readable later.
            exposureTraced_ = exposureTraced_ && !ok;
        }
    }
    // Dropped after success and failure alike, so an unsaved value cannot later overwrite an
    // outside edit.
    DropChanges();
    view_.reset(); // a held view reads the file anew
    return ok;
}

void ProfileFile::DropChanges() {
    for (Change& change : changes_) {
        if (change.stored) {
            Wipe(*change.stored);
        }
    }
    changes_.clear();
    latest_.clear();
}

// Examples: "0x1F" gives 31 and "010" gives 8. " -12abc" gives -12. "09" gives 0 because 9 is no
// octal digit. "99999999999" clamps to 2147483647.
std::int32_t ProfileInt(const std::string& value, std::int32_t fallback) {
    if (value.empty()) {
        return fallback;
    }
    std::size_t i = 0;
    // Skips spaces, tabs and the characters LF, VT, FF and CR, the codes from '\n' through '\r'.
    while (i < value.size() && (IsBlank(value[i]) || (value[i] >= '\n' && value[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < value.size() && value[i] == '0') {
        base = 8;
        if (i + 1 < value.size() && (value[i + 1] == 'x' || value[i + 1] == 'X')) {
            base = 16;
            i += 2; // "0x" without a hex digit after it reads as 0
        }
    }
    // Accumulated as a magnitude and clamped at once, so any length of digits is safe.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT32_MIN) : INT32_MAX;
    // For a negative value the limit is 2147483648, one more than INT32_MAX, so "-2147483648"
    // reads back exactly.
    std::int64_t magnitude = 0;
    for (; i < value.size(); ++i) {
        char c = value[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        if (digit >= base) {
            break;
        }
        // min keeps magnitude at or below 2^31, so magnitude * 16 + 15 stays far inside int64.
        magnitude = std::min(magnitude * base + digit, limit);
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}
