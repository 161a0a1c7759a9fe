// The picture of a run (--plot FILE.svg): for each test session the round
// trip and the one-way delays each way against time, a mark where each
// packet was lost, and each delay's distribution (a CDF), with axes in ms
// and a title naming the session, the reflector and the time. A reporter
// over the outcomes; the drawing is a pure function of what it kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "client/reporter.h"

// What the picture shows of one session.
struct PlotTrace {
    std::string label;       // "session 0, reflector 192.0.2.1:862"
    std::string start_time;  // RFC 3339, UTC
    struct Point {
        double t_sec;  // from the session's first packet, steady clock
        double rtt_msec;
        bool one_way = false;  // the one-way delays are known
        double fwd_msec = 0.0;
        double swd_msec = 0.0;
    };
    std::vector<Point> reflected;
    std::vector<double> lost_t_sec;  // lost packets and failed sends
};

// The SVG document of `traces`, one block per session, under `title`.
std::string plot_document(const std::string &title, const std::vector<PlotTrace> &traces);

class PlotReporter final : public Reporter {
public:
    explicit PlotReporter(std::string title) : title_(std::move(title)) {}

    void session_started(const SessionIdentity &session) override;
    void packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                        const SessionRecord &record) override;

    // Writes the picture to `path`; false with the reason in *error.
    bool write(const std::string &path, std::string *error) const;

private:
    std::string title_;
    std::vector<PlotTrace> traces_;
    std::chrono::steady_clock::time_point first_sent_{};
    bool any_sent_ = false;
};
