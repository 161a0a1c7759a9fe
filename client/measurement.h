// A whole client run after the command line: look-up, control connection,
// test sessions, measurement, teardown, and the JSON run object.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "client/failure.h"
#include "client/json_report.h"
#include "client/sender.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "common/security/key_file.h"

// The peer whose test sessions are measured.
struct MeasuredPeer {
    const sockaddr_storage &server;  // its port is replaced by each session's
    const char *address_text;
    uint32_t workmode;               // the agreed mode; 0 without TWAMP-Control
    const PacketFormat &format;
};

// Measures `sessions` in order, each followed by its end lines (and with
// --json its session object), and adds each to *run. False when a stop
// signal ended one early, after that session's end lines (the later ones
// are skipped).
bool measure_sessions(const MeasuredPeer &peer, const std::vector<twamp_test_info> &sessions,
                      const ClientSettings &s, RunSummary *run);

// Runs everything against `server` (its port is ignored) and adds what the
// run object reports to *run. True after a complete run; false with the
// failure recorded (kInterrupted after a stop signal), every socket closed.
bool run_measurement(const sockaddr_storage &server, const ClientSettings &s, RunSummary *run,
                     ClientFailure *failure, const KeyEntry *key = nullptr);

// The run with settings `s`, from the look-up of the server to the last
// line; returns the exit status: 0, 1 after a failure, 128 + the signal
// number after a stop signal. `key`: the entry of the key file for modes 2,
// 4 and 8 (null when -a asks for none of them).
int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key = nullptr);
