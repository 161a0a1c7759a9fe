// A whole client run after the command line: control connection, test
// sessions, measurement, teardown.
#pragma once

#include <sys/socket.h>

#include "client/failure.h"

// Runs everything against `server` (its port is ignored). True after a
// complete run; false with the failure recorded, every socket closed.
bool run_measurement(const sockaddr_storage &server, ClientFailure *failure);
