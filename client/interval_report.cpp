/*
 * Collects packet outcomes into the running stretch of a session and closes that stretch when
 * asked. add() changes only current_; due() compares the clock with stretch_end_; take() hands the
 * figures out, empties current_ and moves stretch_end_ on. Successive stretches join without a
 * gap, because the end of one becomes the start of the next.
 */
#include "client/interval_report.h"

#include <cstdio>

using std::chrono::steady_clock;

namespace {

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

IntervalReport::IntervalReport(uint32_t every_sec, steady_clock::time_point start)
    : every_(std::chrono::seconds(every_sec)), start_(start), stretch_end_(start + every_) {}

void IntervalReport::add(const PacketOutcome &outcome) {
    switch (outcome.fate) {
    // A failed send raises sent as well as lost, so lost cannot exceed sent.
    case PacketFate::kSendFailed:
    case PacketFate::kLost:
        ++current_.sent;
        ++current_.lost;
        return;
    case PacketFate::kReflected:
        ++current_.sent;
        current_.rtt_usec.add(static_cast<int64_t>(outcome.reflection.delays.rtt_usec));
        current_.rtt_sum_usec += static_cast<double>(outcome.reflection.delays.rtt_usec);
        return;
    }
}

bool IntervalReport::due(steady_clock::time_point now) const { return every_.count() > 0 && now >= stretch_end_; }

IntervalFigures IntervalReport::take(steady_clock::time_point now) {
    IntervalFigures figures = current_;
    figures.end_sec = seconds_between(start_, now);
    current_ = IntervalFigures{};
    current_.start_sec = figures.end_sec;
    // Skips ends that have already passed, staying on the grid counted from start_: with 10 s
    // stretches, a take at 34.2 s moves the end from 10 to 40. every_ must be above zero here, or
    // the loop would not end; due() and pending() are false when it is zero.
    while (stretch_end_ <= now) {
        stretch_end_ += every_;
    }
    return figures;
}

std::string interval_line(const IntervalFigures &f) {
    char line[192];
    // Without a round trip the mean would divide by zero, so the line stops after the loss count.
    if (f.rtt_usec.count() == 0) {
        snprintf(line, sizeof line, "Interval %.3f-%.3f s: sent %llu, lost %llu\n", f.start_sec, f.end_sec,
                 static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.lost));
    } else {
        snprintf(line, sizeof line,
                 "Interval %.3f-%.3f s: sent %llu, lost %llu, rtt min/mean/max/p99 %.3f/%.3f/%.3f/%.3f ms\n",
                 f.start_sec, f.end_sec, static_cast<unsigned long long>(f.sent),
                 static_cast<unsigned long long>(f.lost), static_cast<double>(f.rtt_usec.min()) / 1000.0,
                 f.rtt_sum_usec / static_cast<double>(f.rtt_usec.count()) / 1000.0,
                 static_cast<double>(f.rtt_usec.max()) / 1000.0, f.rtt_usec.percentile(99) / 1000.0);
    }
    return line;
}
