// The diagnostic output channel: one per process. DebugSetup chooses where trace lines go (off,
// serial port, UDP datagrams, a log file, standard error); the channel opens itself on the first
// line and retries the open on later lines while it fails. DebugLog and DebugLogRaw may be called
// from any thread; each line reaches the output in one write, never interleaved with another
// thread's. They never report a failure, and while the channel is off they return before
// formatting.
#pragma once

#include <cstddef>
#include <string>

enum DebugMode {
    DebugOff = 0,
    DebugSerial = 1,
    DebugUdp = 2,
    DebugFile = 3,
    DebugDebugger = 4, // standard error here
};

// The settings value DebugWrite: the destinations the log window offers, in its list's order.
// Numbered apart from DebugMode, which also has the serial port (never chosen from the settings).
enum DebugWriteSetting : int {
    DebugWriteOff = 0,
    DebugWriteUdp = 1,           // the diagnostics receiver below
    DebugWriteFile = 2,          // kDiagnosticFile
    DebugWriteStandardError = 3, // DebugMode DebugDebugger
};

// Host and port of the UDP diagnostics receiver that DebugWriteUdp selects.
inline constexpr const char* kDiagnosticHost = "localhost";
inline constexpr int kDiagnosticPort = 4000;
// Log file that DebugWriteFile selects, in the working directory.
inline constexpr const char* kDiagnosticFile = "debugw.log";

// Every DebugSetup records the mode and its parameters and opens nothing; the output opens with the
// next line. A set-up closes whatever output an earlier set-up had opened. An unknown mode (below
// 0 or above 4) means off. An overload whose parameters belong to another mode than the one given
// ignores them, and a mode set without its parameters keeps those recorded last (at first: serial
// "/dev/ttyS0" at 9600, UDP "localhost" port 3000, file "debugw.log"; the settings value
// DebugWrite uses kDiagnosticPort instead). A null or over-long name
// (a device or file path of 4096 bytes or more, a host of 256 or more) leaves the channel off
// rather than writing somewhere the caller did not name. Any thread; never fails.

// Mode off, debugger, or any unknown mode (which means off).
void DebugSetup(int mode);
// Serial mode: device path (e.g. "/dev/ttyS0") and baud code (1 2400, 2 4800, 4 19200,
// 5 38400, anything else 9600). A Windows-style name "COMn" (any case, n from 1) stands for
// "/dev/ttyS<n-1>", so "COM1" is "/dev/ttyS0".
void DebugSetup(int mode, const char* portName, int baudCode);
// UDP mode: port (its low 16 bits) and host (dotted IPv4 address, used as it is, or host name,
// looked up at open).
void DebugSetup(int mode, int port, const char* host);
// File mode: file name; a relative name resolves against the working directory at open. The file
// is created or emptied with the first line, mode 0600; a symbolic link, a FIFO or a file of
// another user there is not opened (lines are dropped and later lines try again). Once it holds
// 10 MiB it is renamed to "<name>.1", replacing an older one, and a new file starts.
void DebugSetup(int mode, const char* fileName);
// The set-up that the settings value DebugWrite selects (at start-up, and when the log window
// changes it), a DebugWriteSetting; any value outside it switches the channel off. Lines kept by
// DebugLogEarly stay kept.
void DebugSetupFromSetting(int debugWrite);

// Every output gets a line's control bytes (but the tab) written as "\x1b" and the like, since
// texts from peers reach the trace; the line end (the CR LF that DebugLog adds, or the LF or
// CR LF at the very end of a DebugLogRaw text) and all other bytes stay as they are.

// `text` with its control bytes (but the tab) written as "\x1b" and the like, as the trace
// writes them, line ends included: for one line of peer text on a terminal.
std::string EscapeControlBytes(const std::string& text);

// printf-style trace line; at most 1000 formatted characters, then CR LF.
void DebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without the CR LF.
void DebugLogRaw(const char* format, ...) __attribute__((format(printf, 1, 2)));
// For lines that may come before start-up has set the channel up (the settings file is read
// first): DebugLog while the channel is on. While it is off, the first four such lines are kept
// and written right after the next line of a set-up channel, so "Start:" still comes first.
void DebugLogEarly(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True while lines go anywhere: a mode other than off, or a tap (cheap; lets callers skip
// building trace arguments).
bool DebugEnabled();

// A second reader of the trace lines, for a log window: while installed it gets every line,
// escaped and without its line end, whatever the mode (also while it is off). It runs on the
// tracing thread with the channel's lock held: it must be quick and must not trace. nullptr
// removes it; with no tap and the mode off, tracing costs one atomic load per call.
using DebugTap = void (*)(void* context, const char* line, std::size_t length);
void DebugSetTap(DebugTap tap, void* context);

// Returns the channel to its state at process start (off, closed). For tests only.
void DebugResetForTest();
