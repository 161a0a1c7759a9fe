// A TWAMP run after the look-up: control connection, test sessions,
// measurement and teardown.
#pragma once

#include <sys/socket.h>

#include "client/failure.h"
#include "client/reporter.h"
#include "client/run_summary.h"
#include "client/settings.h"
#include "common/security/key_file.h"

// Runs everything against `server` (its port is ignored), reports each
// session to `report` and adds what the run object reports to *run. True after a complete run; false with the
// failure recorded (kInterrupted after a stop signal), every socket closed.
bool run_measurement(const sockaddr_storage &server, const ClientSettings &s, RunSummary *run,
                     ClientFailure *failure, Reporter &report, const KeyEntry *key = nullptr);
