// Measuring test sessions: each session's steps, every outcome applied to
// its record and consumed by the text and JSON reports, and the end lines.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "client/json_report.h"
#include "client/sender.h"
#include "client/session_record.h"
#include "client/sessions.h"
#include "client/settings.h"

// How a session ended.
enum class SessionEnd { kCompleted, kStopped, kControlClosed };

// Runs one session to its end: every step's discards and outcomes go into
// *record, the text lines and (with --json and -v) the packet objects, and
// with --report-every the interval lines and objects. On a stop signal or a
// closed control connection the packets whose fate is known stay in the
// record (in sender order, up to the oldest still in flight).
SessionEnd run_test_session(const SessionTarget &target, const ClientSettings &s, SessionRecord *record);

// The peer whose test sessions are measured.
struct MeasuredPeer {
    const sockaddr_storage &server;  // its port is replaced by each session's
    const char *address_text;
    uint32_t workmode;               // the agreed mode; 0 without TWAMP-Control
    const PacketSteps &format;
    int control_fd = -1;             // the TWAMP-Control connection; -1: none
};

// Measures `sessions` in order, each followed by its end lines (and with
// --json its session object), and adds each to *run. Anything but
// kCompleted ends the run after that session's end lines.
SessionEnd measure_sessions(const MeasuredPeer &peer, const std::vector<twamp_test_info> &sessions,
                            const ClientSettings &s, RunSummary *run);
