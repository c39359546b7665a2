/*
 * Parses the program's arguments into a CommandLine and prepares the settings folder.
 * ParseCommandLine registers the fixed options plus one option per kCommands row, answers --help
 * and --version itself, gathers every mistake before reporting them together, and for a terminal
 * command stores a closure over that row's function and value. EnterSettingsFolder then makes and
 * enters the chosen folder; UserSettingsFolder gives the --user-config location.
 */
#include "CommandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QStringList>

#include "ConfigureCommand.h"
#include "TerminalCommands.h"

namespace {

// A resolver thread may still wait out a silent name server; its answer no longer matters, and
// nothing here is left to save.
int RunConfigure(const std::string& address) {
    const int status = runConfigure(QString::fromLocal8Bit(address.c_str()));
    // _exit skips the flushing of stdio buffers that a normal exit does, so the printed settings
    // are flushed here first.
    std::fflush(stdout);
    ::_exit(status);
}

// A terminal command: one option with a value, run instead of the proxy.
struct CommandOption {
    // Option name without dashes, also used to look the option up after parsing.
    const char* name;
    const char* valueName;
    const char* description;
    // Gets the option's value and returns the exit status.
    int (*run)(const std::string& value);
};

// Each row becomes one --name VALUE option; this order decides which command's closure is kept
// when several are given.
const CommandOption kCommands[] = {
    {"sign-in", "DOMAIN",
     "Sign in to the OAuth provider of the XOAUTH2 entry for DOMAIN in this terminal and store "
     "its refresh token.",
     RunSignIn},
    {"test", "DOMAIN",
     "Test the connection and login of the entry for DOMAIN; exit status 0 only on success.",
     RunConnectionTest},
    {"configure", "ADDRESS",
     "Look up the server settings for the mail address ADDRESS and print them; nothing is saved.",
     RunConfigure},
};

// Text in the locale's encoding, flushed at once because the caller may end the program right
// after.
void Print(FILE* to, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

} // namespace

int ParseCommandLine(int argc, char* argv[], CommandLine& line) {
    QStringList arguments;
    // Arguments are decoded from the locale's encoding, argv[0] included, since the parser takes
    // the first as the program name.
    for (int k = 0; k < argc; ++k) {
        arguments << QString::fromLocal8Bit(argv[k]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("SMTP authentication proxy: lets a mail client without SMTP AUTH send "
                       "through servers that require it."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption config(
        QStringLiteral("config"),
        QStringLiteral("The folder holding Vellomir.ini (default: the working directory)."),
        QStringLiteral("DIR"));
    const QCommandLineOption userConfig(
        QStringLiteral("user-config"),
        QStringLiteral("Keep the settings in $XDG_CONFIG_HOME/vellomir (made private)."));
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Never show a window, even with a display."));
    parser.addOptions({help, version, config, userConfig, headless});
    for (const CommandOption& command : kCommands) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(command.name),
                                            QString::fromLatin1(command.description),
                                            QString::fromLatin1(command.valueName)));
    }
    // parse rather than process, so an unknown option or a missing value is reported here with
    // status 2 instead of the parser ending the program.
    if (!parser.parse(arguments)) {
        Print(stderr, QStringLiteral("vellomir: %1\n").arg(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        // The help text's executable place-holder becomes the plain program name.
        Print(stdout, parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                QStringLiteral("vellomir")));
        return 0;
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("vellomir " VELLOMIR_VERSION "\n"));
        return 0;
    }
    QStringList mistakes;
    // Only the first stray argument is named.
    if (!parser.positionalArguments().isEmpty()) {
        mistakes << QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments()[0]);
    }
    if (parser.isSet(config) && parser.isSet(userConfig)) {
        mistakes << QStringLiteral("--config and --user-config exclude each other");
    }
    for (const CommandOption& command : kCommands) {
        const QString name = QString::fromLatin1(command.name);
        if (!parser.isSet(name)) {
            continue;
        }
        // A second command is a mistake; the first one's closure stays in line.command.
        if (line.command) {
            mistakes << QStringLiteral("one command at a time");
            break;
        }
        const std::string value = parser.value(name).toStdString();
        const auto run = command.run;
        // The value is copied into the closure, so it outlives the parser.
        line.command = [run, value] { return run(value); };
    }
    // When both options are given, --config is taken here, but the conflict has already been
    // recorded as a mistake above.
    if (parser.isSet(config)) {
        line.settingsFolder = parser.value(config).toStdString();
        if (line.settingsFolder.empty()) {
            mistakes << QStringLiteral("--config needs a folder");
        }
    } else if (parser.isSet(userConfig)) {
        line.settingsFolder = UserSettingsFolder();
        line.userSettings = true;
        if (line.settingsFolder.empty()) {
            mistakes << QStringLiteral("no home directory for --user-config");
        }
    }
    line.headless = parser.isSet(headless);
    // All mistakes appear on one line joined with "; "; the fields already set in line are not
    // undone.
    if (!mistakes.isEmpty()) {
        Print(stderr, QStringLiteral("vellomir: %1\n").arg(mistakes.join(QStringLiteral("; "))));
        return 2;
    }
    // -1 tells the caller to go on with line.
    return -1;
}

bool EnterSettingsFolder(const std::string& folder, bool privateFolder, std::string& why) {
    // Each missing level is made on the way down, private like the settings it will hold.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        // Example: "/home/ann/x" tries "/home", "/home/ann", then "/home/ann/x"; a relative "a/b"
        // tries "a", then "a/b". Levels that exist are accepted as they are.
        const std::string part = folder.substr(0, end);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            why = part + ": " + std::strerror(errno);
            return false;
        }
        if (end == std::string::npos) {
            break;
        }
    }
    // Only the last level is forced to 0700; existing parent folders keep their modes.
    if (privateFolder && ::chmod(folder.c_str(), 0700) != 0) {
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    // Entering the folder is what makes later relative reads and writes of Vellomir.ini land
    // there.
    if (::chdir(folder.c_str()) != 0) {
        why = folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string UserSettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        return std::string(config) + "/vellomir";
    }
    const char* home = std::getenv("HOME");
    // A relative HOME is treated like an unset one, and the password database is asked instead.
    std::string base = home != nullptr && home[0] == '/' ? home : "";
    if (base.empty()) {
        const passwd* user = ::getpwuid(::getuid());
        base = user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
    }
    return base.empty() ? std::string() : base + "/.config/vellomir";
}
