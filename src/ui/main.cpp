// Vellomir: the tray-resident SMTP authentication proxy. Without arguments it serves with the
// settings of the working directory; CommandLine.h has the options.
#include <cstdlib>
#include <exception>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include "AppSetup.h"
#include "CommandLine.h"
#include "FormMain.h"
#include "ShutdownSignals.h"
#include "diag/ProcessProtection.h"
#include "diag/Proginit.h"
#include "server/Server.h"

namespace {

// Headless nobody could close a message box, so the text goes to standard error there.
void ReportStartFailure(const QString& text) {
    if (IsHeadlessPlatform()) {
        TellStandardError(text.toStdString());
    } else {
        QMessageBox::critical(nullptr, QStringLiteral("Vellomir"), text);
    }
}

} // namespace

int main(int argc, char* argv[]) {
    ProtectProcessMemory();
    CommandLine line;
    if (const int status = ParseCommandLine(argc, argv, line); status >= 0) {
        return status;
    }
    if (!line.settingsFolder.empty()) {
        std::string why;
        if (!EnterSettingsFolder(line.settingsFolder, line.userSettings, why)) {
            TellStandardError(why);
            return 1;
        }
    }
    if (line.command) {
        // A job in the terminal, beside a proxy that may be running: no lock, no window.
        QCoreApplication app(argc, argv);
        return line.command();
    }
    if (line.headless) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // A second start wakes the first instance and ends before anything is read or written.
    if (IsAlreadyRunning()) {
        return 0;
    }
    // Each mail client holds two sockets.
    raiseDescriptorLimit();
    SelectHeadlessPlatform();
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    ApplyProgramFont(app);
    app.setWindowIcon(ProgramIcon());
    // Installed before the windows exist, so that a SIGTERM during start-up waits for the event
    // loop and then runs the exit sequence, instead of killing the process half-started.
    TFormMain* formMain = nullptr;
    InstallShutdownSignals([&formMain] {
        if (formMain == nullptr) {
            ::_exit(0); // start-up failed; only its error box is up
        }
        formMain->ExitProgram();
    });
    try {
        const ProgramWindows windows = CreateProgramWindows();
        formMain = windows.FormMain;
        // Headless nobody sees the status bar, and a proxy that serves nothing is no use.
        if (IsHeadlessPlatform() && !windows.FormMain->ListenError.empty()) {
            TellStandardError(windows.FormMain->ListenError);
            windows.FormMain->ExitOnListenFailure();
        }
        return app.exec();
    } catch (const std::exception& error) {
        ReportStartFailure(QString::fromUtf8(error.what()));
    } catch (...) {
        ReportStartFailure(QString());
    }
    return 1; // the program did not start
}
