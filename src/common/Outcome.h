// The result of an operation that may fail, for every function written from now on.
//
// Convention: a function that can fail gives an Outcome (or holds one beside its value). On
// success its kind is Ok and its message is empty; on failure the kind says what sort of failure
// it was, so callers can choose what to do without reading words, and the message says it in
// words for the user and the trace (never a password, token or credential). No exceptions cross
// a unit's boundary.
//
// Older functions keep the conventions their callers rely on: the engine's socket, line and
// login operations give 0 or -1 (and clear the task's running flag), entry points give false,
// TLS gives TlsIo. Those are not to be wrapped; new code built on them turns their result into
// an Outcome where it reports to its own caller.
#pragma once

#include <string>
#include <utility>

struct Outcome {
    enum class Kind {
        Ok,
        Unavailable, // a port, file, device or peer could not be used; trying later may help
        Refused,     // the other side (an upstream server, the keyring) said no
        Invalid,     // the input or a setting is wrong; the same call fails again
        Internal,    // out of memory, threads or descriptors
    };

    Kind kind = Kind::Ok;
    std::string message;
    int systemError = 0; // errno where the system said why, else 0

    static Outcome success() { return {}; }
    static Outcome failure(Kind kind, std::string message, int systemError = 0) {
        return {kind, std::move(message), systemError};
    }
    bool ok() const { return kind == Kind::Ok; }
};
