// What the prober's page shows of each continuous target: its state, its
// last figures, the reason of its last failed attempt, and a bounded history
// of its delays (min, median and max of each minute of the last hour, the
// median from a bounded sample of the minute). A TargetStatus is one more
// observer of the target beside its series; it also keeps the target's
// info series (pathecho_target_info, pathecho_last_failure_info). Updated on
// the loop thread, read by the page's HTTP thread under its own lock.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "prober/config.h"
#include "prober/metrics_registry.h"
#include "prober/target_observer.h"

inline constexpr int kHistoryMinutes = 60;
inline constexpr std::size_t kMinuteSamples = 64;  // of each delay, per minute
inline constexpr std::size_t kRecentPackets = 100;  // the state's window

enum class DelayKind { kRoundTrip, kForward, kBackward };

struct MinuteBand {
    int64_t minute = 0;  // since the Unix epoch
    float min = 0, median = 0, max = 0;  // seconds
};

// One delay's history: a band per minute, oldest first, at most an hour.
class DelayHistory {
public:
    void add(int64_t minute, double seconds, uint64_t random);
    // The bands of the minutes from `now_minute` - 59 on that have samples,
    // the current minute's included.
    std::vector<MinuteBand> bands(int64_t now_minute) const;

private:
    void close_minute();

    std::vector<MinuteBand> closed_;   // at most kHistoryMinutes
    int64_t minute_ = -1;              // of the samples below
    std::vector<float> samples_;       // a uniform sample of the minute (reservoir)
    uint64_t seen_ = 0;                // delays seen in the minute
    float min_ = 0, max_ = 0;
};

enum class TargetState { kStarting, kUp, kLossy, kDown };
const char *target_state_name(TargetState state);

struct TargetView {
    std::string name, host, address, protocol;
    uint16_t port = 0;
    TargetState state = TargetState::kStarting;
    std::optional<double> round_trip, forward, backward;  // the last reflection's, seconds
    uint64_t sent = 0, received = 0, lost = 0;
    unsigned recent_lost = 0, recent = 0;                  // of the last kRecentPackets settled
    std::string last_failure;                              // empty: none yet
    std::array<std::vector<MinuteBand>, 3> history;        // by DelayKind
};

class TargetStatus final : public TargetObserver {
public:
    // Adds the target's info series to `registry` (which outlives it).
    TargetStatus(MetricsRegistry &registry, const TargetConfig &config);
    ~TargetStatus() override;
    TargetStatus(const TargetStatus &) = delete;
    TargetStatus &operator=(const TargetStatus &) = delete;

    TargetView view(int64_t now_minute) const;

    void packet_sent() override;
    void packet_reflected(const ReflectedPacket &packet) override;
    void packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) override;
    void packet_late() override {}
    void packet_duplicate() override {}
    void packet_discarded(DiscardReason) override {}
    void session_attempt(AttemptResult result) override;
    void session_started(double) override {}
    void session_address(const std::string &address) override;
    void session_ended(SessionEnd why) override;
    void set_up(bool up) override;
    void set_loss_split_known(bool) override {}
    void set_clock(ClockSide, bool, double) override {}

private:
    void settle(bool lost);
    void failed(const char *reason);
    void set_info_series();

    MetricsRegistry &registry_;
    prometheus::Labels labels_;  // target, protocol and the target's own
    std::string mode_;
    mutable std::mutex mutex_;
    TargetView view_;
    std::bitset<kRecentPackets> recent_;  // 1: lost
    std::size_t next_ = 0;
    bool up_ = false;
    bool ever_set_up_ = false;
    uint64_t random_ = 0x9e3779b97f4a7c15ULL;
    std::array<DelayHistory, 3> history_;
    prometheus::Gauge *info_ = nullptr;
    prometheus::Gauge *failure_ = nullptr;
};

// Forwards every event to two observers (the target's series and its status).
class TeeObserver final : public TargetObserver {
public:
    TeeObserver(TargetObserver &first, TargetObserver &second) : a_(first), b_(second) {}
    void packet_sent() override { a_.packet_sent(), b_.packet_sent(); }
    void packet_reflected(const ReflectedPacket &p) override { a_.packet_reflected(p), b_.packet_reflected(p); }
    void packets_lost(uint64_t f, uint64_t b, uint64_t u) override { a_.packets_lost(f, b, u), b_.packets_lost(f, b, u); }
    void packet_late() override { a_.packet_late(), b_.packet_late(); }
    void packet_duplicate() override { a_.packet_duplicate(), b_.packet_duplicate(); }
    void packet_discarded(DiscardReason r) override { a_.packet_discarded(r), b_.packet_discarded(r); }
    void stamp_reply(const StampReplyFacts &f) override { a_.stamp_reply(f), b_.stamp_reply(f); }
    void session_attempt(AttemptResult r) override { a_.session_attempt(r), b_.session_attempt(r); }
    void session_started(double t) override { a_.session_started(t), b_.session_started(t); }
    void session_address(const std::string &s) override { a_.session_address(s), b_.session_address(s); }
    void session_ended(SessionEnd w) override { a_.session_ended(w), b_.session_ended(w); }
    void set_up(bool up) override { a_.set_up(up), b_.set_up(up); }
    void set_loss_split_known(bool k) override { a_.set_loss_split_known(k), b_.set_loss_split_known(k); }
    void set_clock(ClockSide s, bool y, double e) override { a_.set_clock(s, y, e), b_.set_clock(s, y, e); }

private:
    TargetObserver &a_;
    TargetObserver &b_;
};

// Every running target's status, by name; the page reads them all.
class StatusBoard {
public:
    std::shared_ptr<TargetStatus> add(MetricsRegistry &registry, const TargetConfig &config);
    void remove(const std::string &name);
    std::vector<TargetView> views() const;  // in name order

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TargetStatus>> statuses_;
};
