/*
 * Turns a target's events into packet counters, a ring of recent outcomes and per-minute delay
 * bands, and hands out copies of them as views. Event methods write and view() reads under the
 * status's own mutex, and the state is worked out only when a view is asked for. Two info gauges
 * are swapped when their labels change, outside that mutex, so the calls that swap them must stay
 * on one thread. StatusBoard copies its shared pointers out before asking for views, so the
 * board's lock is not held while a status builds one.
 */
#include "prober/target_status.h"

#include <algorithm>
#include <chrono>

#include "common/security/mode_choice.h"

namespace {

// Indexed by the number of an AttemptResult in session_attempt, so the strings must stand in the
// enumerators' order.
constexpr std::array<const char *, 7> kFailureReasons = {"ok",           "refused",     "timeout", "unreachable",
                                                         "lookup_failed", "auth_failed", "closed"};
// Ties the last result to the last string: a result added after kClosed or a dropped string stops
// the build, but swapped strings do not.
static_assert(static_cast<std::size_t>(AttemptResult::kClosed) + 1 == kFailureReasons.size());

// The mode label: TWAMP's agreed security mode; STAMP's authenticated mode
// (RFC 8762 section 4.4) where a key file is set.
const char *mode_label(const PacketSettings &packets) {
    if (packets.protocol == Protocol::kStamp) {
        return packets.key_file.empty() ? "unauthenticated" : "authenticated";
    }
    return mode_name(packets.mode);
}

// xorshift64: the reservoir's choices need no more than this.
uint64_t next_random(uint64_t &state) {
    // The state must not be zero, since zero only ever yields zero. The shifts and xors are
    // reversible, so a non-zero seed never gets there.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

const char *target_state_name(TargetState state) {
    switch (state) {
    case TargetState::kStarting:
        return "starting";
    case TargetState::kUp:
        return "up";
    case TargetState::kLossy:
        return "lossy";
    case TargetState::kDown:
        return "down";
    }
    return "";
}

void DelayHistory::close_minute() {
    // No delay seen means no band, which also covers the first add() and keeps the median below
    // from indexing an empty vector.
    if (seen_ == 0) {
        return;
    }
    std::vector<float> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    // The middle element is the upper median: of 4 samples it takes the third smallest. Min and
    // max come from every delay of the minute, the median only from those kept.
    closed_.push_back({minute_, min_, sorted[sorted.size() / 2], max_});
    // Each call pushes one band, so dropping one is enough to hold the limit.
    if (closed_.size() > static_cast<std::size_t>(kHistoryMinutes)) {
        closed_.erase(closed_.begin());
    }
    samples_.clear();
    // A zero count makes the next add() start min_ and max_ afresh, so they need no reset here.
    seen_ = 0;
}

void DelayHistory::add(int64_t minute, double seconds, uint64_t random) {
    if (minute != minute_) {
        close_minute();
        minute_ = minute;
    }
    const auto value = static_cast<float>(seconds);
    min_ = seen_ == 0 ? value : std::min(min_, value);
    max_ = seen_ == 0 ? value : std::max(max_, value);
    ++seen_;
    // Reservoir sampling: each delay of the minute is kept with the same chance.
    if (samples_.size() < kMinuteSamples) {
        // Until the reservoir is full, every delay goes in. After that the 100th delay, say, draws
        // a slot from 0 to 99 and replaces a sample only if it is below 64, a chance of 64 in 100.
        // seen_ must already count the new delay.
        samples_.push_back(value);
    } else if (const uint64_t slot = random % seen_; slot < kMinuteSamples) {
        samples_[slot] = value;
    }
}

std::vector<MinuteBand> DelayHistory::bands(int64_t now_minute) const {
    std::vector<MinuteBand> out;
    for (const MinuteBand &band : closed_) {
        // The limit in close_minute() is by count, so old bands survive a quiet spell and must be
        // filtered by age here. With now_minute 1000, minutes 941 to 1000 pass.
        if (band.minute > now_minute - kHistoryMinutes) {
            out.push_back(band);
        }
    }
    // The open minute is summed up from a copy, leaving the reservoir in its order and the minute
    // open for more delays.
    if (seen_ != 0 && minute_ > now_minute - kHistoryMinutes) {
        std::vector<float> sorted = samples_;
        std::sort(sorted.begin(), sorted.end());
        out.push_back({minute_, min_, sorted[sorted.size() / 2], max_});
    }
    return out;
}

TargetStatus::TargetStatus(MetricsRegistry &registry, const TargetConfig &config)
    : registry_(registry), mode_(mode_label(config.packets)) {
    labels_ = prometheus::Labels(config.labels.begin(), config.labels.end());
    // Set after the configured labels are copied, so the target's name and protocol win over
    // configured labels of the same key.
    labels_["target"] = config.name;
    labels_["protocol"] = config.packets.protocol == Protocol::kStamp ? "stamp" : "twamp";
    view_.name = config.name;
    view_.host = config.host;
    view_.port = config.packets.port;
    view_.protocol = labels_["protocol"];
    // Must come last: it reads labels_, mode_ and view_.
    set_info_series();
}

TargetStatus::~TargetStatus() {
    if (info_ != nullptr) {
        registry_.target_info().Remove(info_);
    }
    // Null until the first failure, as that series is only added by failed().
    if (failure_ != nullptr) {
        registry_.last_failure().Remove(failure_);
    }
}

void TargetStatus::set_info_series() {
    prometheus::Labels labels = labels_;
    labels["host"] = view_.host;
    labels["address"] = view_.address;
    labels["port"] = std::to_string(view_.port);
    labels["mode"] = mode_;
    // The new series comes before the old one goes: a scrape may see both
    // for a moment, never neither.
    prometheus::Gauge *previous = info_;
    info_ = &registry_.target_info().Add(labels);
    info_->Set(1);
    // Add() returns the existing gauge when the labels are unchanged; removing it then would
    // delete the series just set.
    if (previous != nullptr && previous != info_) {
        registry_.target_info().Remove(previous);
    }
}

TargetView TargetStatus::view(int64_t now_minute) const {
    const std::lock_guard lock(mutex_);
    TargetView v = view_;
    v.recent_lost = static_cast<unsigned>(recent_.count());
    // Before 100 packets have settled, the window holds only what there is: 30 received and 5 lost
    // give 35.
    v.recent = static_cast<unsigned>(std::min<uint64_t>(view_.received + view_.lost, kRecentPackets));
    // Starting lasts until the first packet, failure or successful set-up. A target that was up
    // once and fell is down, not starting.
    if (!ever_set_up_ && view_.last_failure.empty() && view_.sent == 0) {
        v.state = TargetState::kStarting;
    } else if (!up_) {
        v.state = TargetState::kDown;
    } else {
        // One loss keeps the target lossy until 100 later packets have settled and overwritten its
        // bit.
        v.state = v.recent_lost != 0 ? TargetState::kLossy : TargetState::kUp;
    }
    for (std::size_t i = 0; i < history_.size(); ++i) {
        v.history[i] = history_[i].bands(now_minute);
    }
    return v;
}

void TargetStatus::packet_sent() {
    const std::lock_guard lock(mutex_);
    ++view_.sent;
}

// Writes over the oldest outcome in the ring. The caller must hold mutex_.
void TargetStatus::settle(bool lost) {
    recent_[next_] = lost;
    next_ = (next_ + 1) % kRecentPackets;
}

void TargetStatus::packet_reflected(const ReflectedPacket &packet) {
    const int64_t minute =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::lock_guard lock(mutex_);
    ++view_.received;
    settle(false);
    view_.round_trip = packet.round_trip_seconds;
    view_.forward = packet.forward_delay_seconds;
    view_.backward = packet.backward_delay_seconds;
    history_[0].add(minute, packet.round_trip_seconds, next_random(random_));
    for (const auto &[delay, kind] : {std::pair{packet.forward_delay_seconds, DelayKind::kForward},
                                      std::pair{packet.backward_delay_seconds, DelayKind::kBackward}}) {
        // One-way delays can be absent, or negative when the two clocks disagree. Such values stay
        // out of the history, though view_ still carries them as they came.
        if (delay && *delay >= 0) {
            history_[static_cast<std::size_t>(kind)].add(minute, *delay, next_random(random_));
        }
    }
}

void TargetStatus::packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) {
    const uint64_t round_trip = forward + backward + unknown;
    const std::lock_guard lock(mutex_);
    view_.lost += round_trip;
    // After 100 losses the whole ring is set, so a burst of 5000 adds 5000 to the counter but
    // loops only 100 times.
    for (uint64_t i = 0; i < std::min<uint64_t>(round_trip, kRecentPackets); ++i) {
        settle(true);
    }
}

void TargetStatus::session_attempt(AttemptResult result) {
    // A success leaves the last failure's reason in place.
    if (result != AttemptResult::kOk) {
        failed(kFailureReasons[static_cast<std::size_t>(result)]);
    }
}

void TargetStatus::session_ended(SessionEnd why) { failed(why == SessionEnd::kSilent ? "silent" : "closed"); }

void TargetStatus::failed(const char *reason) {
    {
        const std::lock_guard lock(mutex_);
        view_.last_failure = reason;
    }
    prometheus::Labels labels = labels_;
    labels["reason"] = reason;
    prometheus::Gauge *previous = failure_;
    failure_ = &registry_.last_failure().Add(labels);
    failure_->Set(1);
    // The same reason twice in a row gives back the same gauge, which must then stay.
    if (previous != nullptr && previous != failure_) {
        registry_.last_failure().Remove(previous);
    }
}

void TargetStatus::session_address(const std::string &address) {
    {
        const std::lock_guard lock(mutex_);
        // An unchanged address returns early and leaves the info series alone.
        if (view_.address == address) {
            return;
        }
        view_.address = address;
    }
    set_info_series();
}

void TargetStatus::set_up(bool up) {
    const std::lock_guard lock(mutex_);
    up_ = up;
    ever_set_up_ = ever_set_up_ || up;
}

std::shared_ptr<TargetStatus> StatusBoard::add(MetricsRegistry &registry, const TargetConfig &config) {
    auto status = std::make_shared<TargetStatus>(registry, config);
    const std::lock_guard lock(mutex_);
    // A status already under this name is replaced on the board, and lives on for as long as
    // someone else holds it.
    statuses_[config.name] = status;
    return status;
}

void StatusBoard::remove(const std::string &name) {
    const std::lock_guard lock(mutex_);
    statuses_.erase(name);
}

std::vector<TargetView> StatusBoard::views() const {
    std::vector<std::shared_ptr<TargetStatus>> all;
    {
        const std::lock_guard lock(mutex_);
        for (const auto &[name, status] : statuses_) {
            // The copied pointer keeps a status alive if remove() drops it before its view is
            // taken.
            all.push_back(status);
        }
    }
    const int64_t minute =
        std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<TargetView> views;
    for (const auto &status : all) {
        views.push_back(status->view(minute));
    }
    return views;
}
