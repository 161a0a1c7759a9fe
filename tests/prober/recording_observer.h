// A TargetObserver that keeps what it was told, for tests of the core.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "prober/target_observer.h"

// Turns each observer callback into a running total, a list entry or a last-known value, so that a
// test can drive the accounting code and then read the public fields directly. Totals and lists
// only grow and there is no reset, so a test that wants fresh figures makes a new object. Nothing
// here locks: callbacks and reads belong on one thread.
struct RecordingObserver : TargetObserver {
    void packet_sent() override { ++sent; }
    void packet_reflected(const ReflectedPacket &packet) override { reflected.push_back(packet); }
    void packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) override {
        lost_forward += forward;
        lost_backward += backward;
        lost_unknown += unknown;
        // Counts calls, not packets, so a report of three zeros still raises it.
        ++loss_reports;
    }
    void packet_late() override { ++late; }
    void packet_duplicate() override { ++duplicate; }
    void packet_discarded(DiscardReason reason) override { ++discarded[reason]; }
    void session_attempt(AttemptResult result) override { attempts.push_back(result); }
    void session_started(double) override { ++sessions; }
    void set_up(bool value) override { up = value; }
    void set_loss_split_known(bool known) override { split_known = known; }
    void set_clock(ClockSide side, bool synchronized, double) override { clock_synchronized[side] = synchronized; }

    int count(AttemptResult result) const {
        int n = 0;
        for (const AttemptResult a : attempts) {
            n += a == result;
        }
        return n;
    }

    uint64_t sent = 0;
    std::vector<ReflectedPacket> reflected;
    uint64_t lost_forward = 0;
    uint64_t lost_backward = 0;
    uint64_t lost_unknown = 0;
    uint64_t lost() const { return lost_forward + lost_backward + lost_unknown; }
    int loss_reports = 0;
    uint64_t late = 0;
    uint64_t duplicate = 0;
    std::map<DiscardReason, uint64_t> discarded;
    std::vector<AttemptResult> attempts;
    int sessions = 0;
    // Empty until the first set_up call, so a test can tell "never reported" from "reported down".
    std::optional<bool> up;
    std::optional<bool> split_known;
    std::map<ClockSide, bool> clock_synchronized;
};
