/*
 * Writes, reads and removes the desktop autostart entry that starts the program on login.
 * AutostartPath finds the entry file under the XDG config folder, AutostartEntry builds its text
 * with the EntryString and ExecArgument escaping, and SetAutostart either writes it through
 * privatefile::Replace or unlinks it. The entry's Path line records the working folder it was
 * written for: AutostartEnabled and the removal in SetAutostart read it back through
 * StoredWorkDir, so an entry of another folder is reported as off and left in place.
 */
#include "Autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "config/PrivateFile.h"

namespace {

// A "string" value of a desktop entry: backslashes, line breaks and tabs escaped, and a
// leading blank kept as "\s".
std::string EntryString(const std::string& value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    // Only the first blank is escaped; blanks further in are kept as they are.
    if (!out.empty() && out[0] == ' ') {
        out.replace(0, 1, "\\s");
    }
    return out;
}

// Undoes EntryString for a value read back: "\s", "\n", "\r" and "\t" become their characters, any
// other escaped character (a second backslash, say) stands for itself, and a lone backslash at the
// very end is kept.
std::string UnescapeEntryString(const std::string& value) {
    std::string out;
    for (std::size_t k = 0; k < value.size(); ++k) {
        if (value[k] != '\\' || k + 1 == value.size()) {
            out += value[k];
            continue;
        }
        switch (value[++k]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        default:
            out += value[k];
        }
    }
    return out;
}

// The program as one quoted Exec argument: inside the quotes '"', '`', '$' and '\' take a
// backslash, and '%' (a field code's start) is doubled.
std::string ExecArgument(const std::string& program) {
    std::string quoted = "\"";
    for (const char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        // Example: program /opt/a$b%c becomes "/opt/a\$b%%c" with its quotes; EntryString later
        // doubles that backslash once more for the file.
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quoted + "\"";
}

// HOME counts only when it is absolute; otherwise the password database's entry for the real user
// is used, and "" when neither gives a folder.
std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    const passwd* user = getpwuid(getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int more = 0;
        unsigned long point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, are refused here.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        // The lead and its continuation bytes need more+1 bytes from i; e.g. E2 82 at the very end
        // leaves 2, not above 2, so it is cut short.
        if (text.size() - i <= static_cast<std::size_t>(more)) {
            return false; // cut short
        }
        for (int k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // Smallest code point each length may carry: E0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong; ED A0 80 decodes to 0xD800, a surrogate; C3 A9 gives 0xE9 and
        // passes.
        const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[more] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// Creates each level of an absolute path with mode 0700, starting past the leading slash; levels
// that already exist are accepted. False with errno left by the failing mkdir.
bool MakeDirectories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

// The entry's Path, or "" when the file is missing, unreadable or has none.
std::string StoredWorkDir(const std::string& path) {
    std::string text;
    if (!privatefile::Read(path, text).ok) {
        return {};
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The first Path= line wins; its value is unescaped so it compares with the folder as
        // passed in.
        if (line.rfind("Path=", 0) == 0) {
            return UnescapeEntryString(line.substr(5));
        }
    }
    return {};
}

} // namespace

// $XDG_CONFIG_HOME counts only when absolute, like HOME; "" when no home directory can be found
// either.
std::string AutostartPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const std::string home = HomeDirectory();
        if (home.empty()) {
            return {};
        }
        base = home + "/.config";
    }
    return base + "/autostart/vellomir.desktop";
}

// The Exec value is quoted first and then escaped as a desktop string, two layers the desktop
// undoes in reverse order; Path is only escaped.
std::string AutostartEntry(const std::string& program, const std::string& workDir) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vellomir\n"
           "Comment=SMTP authentication proxy\n"
           "Comment[ja]=SMTP認証プロキシ\n"
           "Exec=" +
           EntryString(ExecArgument(program)) +
           "\n"
           "Path=" +
           EntryString(workDir) +
           "\n"
           "Icon=vellomir\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// On only when the entry exists and was written for this very workDir.
bool AutostartEnabled(const std::string& workDir) {
    const std::string path = AutostartPath();
    return !path.empty() && StoredWorkDir(path) == workDir;
}

bool SetAutostart(bool enabled, const std::string& program, const std::string& workDir,
                  std::string& error) {
    const std::string path = AutostartPath();
    if (path.empty()) {
        error = "no home directory for the autostart entry";
        return false;
    }
    if (!enabled) {
        // An entry written for another working folder is left untouched, and turning off still
        // reports success.
        if (StoredWorkDir(path) != workDir) {
            return true;
        }
        // An entry already gone counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // The desktop reads the entry as UTF-8 and drops it whole when a line is not: a file it
    // cannot read is worse than none, and the user must hear why.
    if (!IsUtf8(workDir)) {
        error = "the working folder's name is not UTF-8, which the desktop cannot read in an "
                "autostart entry; start Vellomir from a folder with a UTF-8 name";
        return false;
    }
    if (!IsUtf8(program)) {
        error = "the program's path is not UTF-8, which the desktop cannot read in an autostart "
                "entry";
        return false;
    }
    // Creates the autostart folder, the part of the path before its last slash.
    if (!MakeDirectories(path.substr(0, path.rfind('/')))) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return privatefile::Replace(path, AutostartEntry(program, workDir), nullptr, error);
}
