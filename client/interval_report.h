// The figures of one stretch of a long session (--report-every): packets
// settled, lost, and their round trips.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "client/histogram.h"
#include "common/measure/packet_outcome.h"

struct IntervalFigures {
    double start_sec = 0.0;  // from the session's start, steady clock
    double end_sec = 0.0;
    uint64_t sent = 0;       // packets settled in the stretch, failed sends included
    uint64_t lost = 0;       // failed sends included
    LogLinearHistogram rtt_usec;
    double rtt_sum_usec = 0.0;
};

class IntervalReport {
public:
    // Every `every_sec` seconds from `start`; 0: never.
    IntervalReport(uint32_t every_sec, std::chrono::steady_clock::time_point start);

    // One outcome applied in the current stretch.
    void add(const PacketOutcome &outcome);

    // True once the current stretch has run its time at `now`.
    bool due(std::chrono::steady_clock::time_point now) const;

    // True when reports are made and the current stretch has settled packets:
    // at a session's end it is reported, however short.
    bool pending() const { return every_.count() > 0 && current_.sent != 0; }

    // The current stretch's figures, ending at `now`; the next one starts.
    IntervalFigures take(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::duration every_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point stretch_end_;
    IntervalFigures current_;
};

// "Interval 0.000-10.000 s: sent 100, lost 2, rtt min/mean/max/p99 ... ms".
std::string interval_line(const IntervalFigures &figures);
