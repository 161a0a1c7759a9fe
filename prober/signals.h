// The prober's signals, read in the event loop: SIGHUP asks for a reload,
// SIGTERM and SIGINT for a clean stop. They are blocked in the main thread
// before any other thread starts, so every thread inherits the mask and the
// signals reach only the signalfd.
#pragma once

#include "common/unique_fd.h"

enum class SignalRequest { kNone, kReload, kStop };

// Blocks SIGHUP, SIGTERM and SIGINT, ignores SIGPIPE (a peer that closes
// while we write must not end the process), and returns a non-blocking
// signalfd for the three; invalid (errno kept) when that fails.
unique_fd block_and_open_signals();

// Reads one pending signal from the signalfd: kNone when none is pending.
SignalRequest read_signal(int signal_fd);
