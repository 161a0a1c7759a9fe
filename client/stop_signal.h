// SIGINT and SIGTERM ask the client to stop: the handler only records the
// signal, and the run winds down cleanly. Both signals are blocked except
// inside the client's waits (ppoll with stop_wait_mask), so one that arrives
// between two waits ends the next wait at once instead of being missed
// until it times out. A second such signal ends the program at once.
#pragma once

#include <signal.h>

// Installs the handlers (without SA_RESTART) and blocks both signals outside
// the waits.
void install_stop_handlers();

// The number of the signal that asked the client to stop, or 0.
int stop_signal();

// The mask to wait with (both signals unblocked); null before
// install_stop_handlers, so that a test's process waits with its own mask.
const sigset_t *stop_wait_mask();
