// The observers of the prober benchmark's targets: counts of what they were
// told, and the size of one scrape of them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "prober/target_observer.h"
#include "prober/target_plan.h"

class BenchObservers {
public:
    TargetObserver &add(const TargetPlan &) { return counters_.emplace_back(); }
    uint64_t sent() const {
        uint64_t n = 0;
        for (const auto &c : counters_) {
            n += c.sent;
        }
        return n;
    }
    uint64_t lost() const {
        uint64_t n = 0;
        for (const auto &c : counters_) {
            n += c.lost;
        }
        return n;
    }
    // Octets of one scrape (0: no exposition here).
    std::size_t scrape_octets() const { return 0; }

private:
    struct Counting : TargetObserver {
        void packet_sent() override { ++sent; }
        void packet_reflected(const ReflectedPacket &) override {}
        void packets_lost(uint64_t round_trip, uint64_t, uint64_t) override { lost += round_trip; }
        void packet_late() override {}
        void packet_duplicate() override {}
        void packet_discarded(DiscardReason) override {}
        void session_attempt(AttemptResult) override {}
        void session_started(double) override {}
        void set_up(bool) override {}
        void set_loss_split_known(bool) override {}
        void set_clock(ClockSide, bool, double) override {}
        uint64_t sent = 0;
        uint64_t lost = 0;
    };
    std::deque<Counting> counters_;
};
