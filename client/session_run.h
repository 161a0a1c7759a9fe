// Measuring test sessions: each session's steps, every outcome applied to
// its record and handed to the reports.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "client/reporter.h"
#include "client/run_summary.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "client/sessions.h"
#include "client/settings.h"

// How a session ended.
enum class SessionEnd { kCompleted, kStopped, kControlClosed };

// Runs one session to its end: every step's discards and outcomes go into
// *record and each outcome, and with --report-every each interval, to
// `report`. On a stop signal or a closed control connection the packets
// whose fate is known stay in the record (in sender order, up to the oldest
// still in flight).
SessionEnd run_test_session(const SessionTarget &target, const SessionIdentity &id, const ClientSettings &s,
                            SessionRecord *record, Reporter &report);

// The peer whose test sessions are measured.
struct MeasuredPeer {
    const sockaddr_storage &server;  // its port is replaced by each session's
    const char *address_text;
    uint32_t workmode;               // the agreed mode; 0 without TWAMP-Control
    Protocol protocol = Protocol::kTwamp;
    const HmacSha256 *stamp_key = nullptr;  // authenticated STAMP
    int control_fd = -1;             // the TWAMP-Control connection; -1: none
};

// Measures `sessions` in order, each started and ended in `report`, and
// adds each to *run. Anything but kCompleted ends the run after that
// session's end.
SessionEnd measure_sessions(const MeasuredPeer &peer, const std::vector<twamp_test_info> &sessions,
                            const ClientSettings &s, RunSummary *run, Reporter &report);
