// The status line of a long session on a terminal: one line on standard
// error, rewritten in place (packets sent, lost, the last and mean round
// trip, the time left) and erased before any other line is written and when
// the session ends. Only on a terminal, and never with --json or -v.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "client/reporter.h"
#include "client/settings.h"

struct StatusFigures {
    uint32_t session = 0;
    uint64_t done = 0;    // packets settled
    uint64_t total = 0;   // packets of the session
    uint64_t lost = 0;    // failed sends included
    double last_rtt_msec = -1.0;  // below 0: no reflection yet
    double mean_rtt_msec = -1.0;
    double seconds_left = 0.0;
};

// "session 0: 1234/10000 packets, 12 lost (0.97%), rtt last 0.123 ms mean
// 0.120 ms, 1 min 23 s left".
std::string status_text(const StatusFigures &figures);

// Where the status line may go for settings `s`: standard error when it is a
// terminal and neither --json nor -v is given; else null (no status line).
FILE *status_terminal(const ClientSettings &s);

class StatusLine final : public Reporter {
public:
    // `terminal`: null for none. `total`: the packets of each session.
    StatusLine(FILE *terminal, uint64_t total) : terminal_(terminal), total_(total) {}

    // Erases the line if it is drawn; the next packet draws it again.
    void clear();

    void session_started(const SessionIdentity &session) override;
    void packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                        const SessionRecord &record) override;
    void session_ended(const SessionIdentity &, const SessionRecord &) override { clear(); }
    void run_ended(const RunEnd &) override { clear(); }

private:
    using Clock = std::chrono::steady_clock;
    FILE *terminal_;
    uint64_t total_;
    bool drawn_ = false;
    Clock::time_point started_{};
    Clock::time_point drawn_at_{};
    double last_rtt_msec_ = -1.0;
};
