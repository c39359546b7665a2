// The SMTP proxy engine: the listener, one session thread per mail client, the line I/O on the
// client's and the upstream server's sockets, the upstream login and the relay.
//
// Threads: serverOpen, serverStart, serverStop and serverIsRunning are called by one controlling
// thread (the user interface, or a test). The listener runs on its own thread, the main task.
// Every accepted client is served by a detached thread, a sub task, that owns its SocketTask
// record and both of its sockets; the socket, line and login operations below run on that thread
// only, on that task's own sockets. At the hand-over the sub task gives the record and its
// sockets to the relay loop (RelayLoop.h) and its thread ends; the loop frees them when the
// relay ends.
//
// Failure is reported by results, never by exceptions: -1 for a socket or an operation that
// failed, false for an entry point that failed. A sub task has one failure signal, its running
// flag: every operation that fails clears it, and every loop of the sub task tests it. Why the
// upstream part failed is recorded beside it (SocketTask::fail) for the reply and the user.
//
// This header gathers the engine's focused headers, so an includer may take all of it; a source
// file that needs one part includes that part's header.
#pragma once

#include "server/ConnectionTest.h"
#include "server/Engine.h"
#include "server/Extensions.h"
#include "server/LineIo.h"
#include "server/PeerStream.h"
#include "server/Session.h"
#include "server/SocketTask.h"
#include "server/Sockets.h"
#include "server/TextMatch.h"
#include "server/UpstreamAuth.h"
