/*
 * Draws one progress line on a terminal and rewrites it in place. session_started restarts the
 * timing, packet_settled takes its figures from the session's record and writes the line that
 * status_text builds, and clear removes it. drawn_ links the last two: it is set once a line has
 * been written, so clear writes nothing when no line is showing.
 */
#include "client/status_line.h"

#include <unistd.h>

#include <cmath>

namespace {

// A session shorter than this shows no status line: its report comes soon.
constexpr std::chrono::seconds kLongSession{3};
// The line is rewritten at most this often.
constexpr std::chrono::milliseconds kRedraw{250};

// "\r" to the line's start and "ESC [ K" (erase to its end): the line is
// written over in place.
constexpr const char *kEraseLine = "\r\033[K";

std::string duration_text(double seconds) {
    // Rounds up, so 0.2 s left still reads "1 s"; a negative value is first raised to 0.
    const auto whole = static_cast<long>(std::ceil(std::max(seconds, 0.0)));
    char text[48];
    if (whole >= 3600) {
        // The operators run left to right: 5000 s gives 1 h, then 1400 / 60 = 23 min.
        snprintf(text, sizeof text, "%ld h %ld min", whole / 3600, whole % 3600 / 60);
    } else if (whole >= 60) {
        snprintf(text, sizeof text, "%ld min %ld s", whole / 60, whole % 60);
    } else {
        snprintf(text, sizeof text, "%ld s", whole);
    }
    return text;
}

}  // namespace

std::string status_text(const StatusFigures &f) {
    char text[256];
    const double lost_pct = f.done == 0 ? 0.0 : 100.0 * static_cast<double>(f.lost) / static_cast<double>(f.done);
    int n = snprintf(text, sizeof text, "session %u: %llu/%llu packets, %llu lost (%.2f%%)", f.session,
                     static_cast<unsigned long long>(f.done), static_cast<unsigned long long>(f.total),
                     static_cast<unsigned long long>(f.lost), lost_pct);
    // n is the length without the terminator; the buffer has room for three 20-digit counts, so
    // nothing is cut.
    std::string line(text, static_cast<std::size_t>(n));
    if (f.last_rtt_msec >= 0) {
        n = snprintf(text, sizeof text, ", rtt last %.3f ms mean %.3f ms", f.last_rtt_msec, f.mean_rtt_msec);
        line.append(text, static_cast<std::size_t>(n));
    }
    return line + ", " + duration_text(f.seconds_left) + " left";
}

FILE *status_terminal(const ClientSettings &s) {
    return !s.json && !s.verbose && isatty(STDERR_FILENO) == 1 ? stderr : nullptr;
}

void StatusLine::clear() {
    if (terminal_ != nullptr && drawn_) {
        fputs(kEraseLine, terminal_);
        fflush(terminal_);
        drawn_ = false;
    }
}

void StatusLine::session_started(const SessionIdentity &) {
    started_ = Clock::now();
    // Drops the previous session's drawing time, so the redraw interval is not measured from a
    // line of that session.
    drawn_at_ = {};
    last_rtt_msec_ = -1.0;
}

void StatusLine::packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                                const SessionRecord &record) {
    // Kept up to date before the early return below, so a packet that draws nothing still supplies
    // the "last" figure of a later line.
    if (packet.outcome.fate == PacketFate::kReflected) {
        last_rtt_msec_ = static_cast<double>(packet.outcome.reflection.delays.rtt_usec) / 1000.0;
    }
    const Clock::time_point now = Clock::now();
    if (terminal_ == nullptr || now - started_ < kLongSession || now - drawn_at_ < kRedraw) {
        return;
    }
    StatusFigures f;
    f.session = session.index;
    f.done = record.completed();
    f.total = total_;
    f.lost = record.counts.lost_msg;
    // With no match the defaults of -1 stay, and status_text leaves the round trips out; the mean
    // would be NaN here.
    if (record.matched() != 0) {
        f.last_rtt_msec = last_rtt_msec_;
        f.mean_rtt_msec = record.stats.latency_avr();
    }
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    // Scales the time per settled packet to the rest: 200 of 1000 packets in 4 s leaves 4 / 200 *
    // 800 = 16 s. The two tests prevent a division by zero and an unsigned f.total - f.done that
    // wraps.
    f.seconds_left = f.done == 0 || f.done >= f.total
                         ? 0.0
                         : elapsed / static_cast<double>(f.done) * static_cast<double>(f.total - f.done);
    // No newline is written, so the cursor stays on the line and the next "\r" can return to its
    // start; hence also the explicit flush.
    fputs((kEraseLine + status_text(f)).c_str(), terminal_);
    fflush(terminal_);
    drawn_ = true;
    drawn_at_ = now;
}
