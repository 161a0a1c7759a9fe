// SIGINT and SIGTERM ask the client to stop: the handler only records the
// signal, every wait of the client ends when it sees it, and the run winds
// down cleanly. A second such signal ends the program at once.
#pragma once

// Installs the handlers without SA_RESTART, so that a blocked call returns
// EINTR when one of the signals arrives.
void install_stop_handlers();

// The number of the signal that asked the client to stop, or 0.
int stop_signal();
