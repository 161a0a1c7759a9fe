// SIGTERM and SIGINT as a request for a clean stop. The handlers only set a
// flag; the signals are blocked except while the loop waits, so that one
// arriving between two waits is seen by the next wait at once.
#pragma once

#include <signal.h>

// Installs the handlers (without SA_RESTART) and blocks both signals outside
// the wait. Returns false, errno set, when that fails.
bool install_stop_handlers();

// True once SIGTERM or SIGINT has arrived.
bool stop_requested();

// The signal mask to wait with (both signals unblocked); null before
// install_stop_handlers, so that tests wait with their own mask.
const sigset_t *wait_signal_mask();
