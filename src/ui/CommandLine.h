// The program's command-line options. Without any, it starts as it always has: the proxy, with
// its settings in the working directory. The terminal commands (--sign-in, --test, --configure)
// do their job and end; they never take the single-instance lock, so a running proxy is left
// alone.
//
// Main thread, before QApplication exists. Mistakes are told on standard error.
#pragma once

#include <functional>
#include <string>

struct CommandLine {
    std::string settingsFolder; // --config DIR or --user-config; "" keeps the working directory
    bool userSettings = false;  // --user-config: the folder is made private (0700)
    bool headless = false;      // --headless: no window even with a display
    // A terminal command to run instead of the proxy; gives the exit status.
    std::function<int()> command;
};

// Reads the arguments. Gives -1 when the program goes on with `line`, else the exit status to
// end with: 0 after --help or --version (printed on standard output), 2 after a mistake.
int ParseCommandLine(int argc, char* argv[], CommandLine& line);

// Makes `folder` the working directory (where Vellomir.ini is read and written), creating what is
// missing of it with mode 0700; with `privateFolder` the folder itself is also set to 0700.
// False with `why` when it cannot.
bool EnterSettingsFolder(const std::string& folder, bool privateFolder, std::string& why);

// $XDG_CONFIG_HOME/vellomir (~/.config/vellomir when that is unset or not absolute); "" without
// a home directory.
std::string UserSettingsFolder();
