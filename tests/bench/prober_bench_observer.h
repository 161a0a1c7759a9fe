// The observers of the prober benchmark's targets: each target's real
// series (TargetMetrics in one MetricsRegistry, as the prober has them) with
// counts beside them, and the time and size of one scrape of them all.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "prober/config.h"
#include "prober/metrics_registry.h"
#include "prober/target_metrics.h"
#include "prober/target_observer.h"
#include "prober/target_plan.h"

class BenchObservers {
public:
    TargetObserver &add(const TargetPlan &plan) {
        TargetConfig config;
        config.name = plan.name;
        config.host = plan.host;
        config.packets.protocol = plan.protocol == Protocol::kStamp ? Protocol::kStamp : Protocol::kTwamp;
        return observers_.emplace_back(registry_, config);
    }
    uint64_t sent() const {
        uint64_t n = 0;
        for (const auto &o : observers_) {
            n += o.sent;
        }
        return n;
    }
    uint64_t lost() const {
        uint64_t n = 0;
        for (const auto &o : observers_) {
            n += o.lost;
        }
        return n;
    }
    // Octets of one scrape of every series.
    std::size_t scrape_octets() const { return registry_.serialize().size(); }

private:
    // Counts what it passes on to the target's series.
    struct Counting : TargetObserver {
        Counting(MetricsRegistry &registry, const TargetConfig &config) : metrics(registry, config) {}
        void packet_sent() override {
            ++sent;
            metrics.packet_sent();
        }
        void packet_reflected(const ReflectedPacket &p) override { metrics.packet_reflected(p); }
        void packets_lost(uint64_t forward, uint64_t backward, uint64_t unknown) override {
            lost += forward + backward + unknown;
            metrics.packets_lost(forward, backward, unknown);
        }
        void packet_late() override { metrics.packet_late(); }
        void packet_duplicate() override { metrics.packet_duplicate(); }
        void packet_discarded(DiscardReason reason) override { metrics.packet_discarded(reason); }
        void session_attempt(AttemptResult result) override { metrics.session_attempt(result); }
        void session_started(double unix_seconds) override { metrics.session_started(unix_seconds); }
        void set_up(bool up) override { metrics.set_up(up); }
        void set_loss_split_known(bool known) override { metrics.set_loss_split_known(known); }
        void set_clock(ClockSide side, bool synchronized, double error) override {
            metrics.set_clock(side, synchronized, error);
        }
        TargetMetrics metrics;
        uint64_t sent = 0;
        uint64_t lost = 0;
    };
    MetricsRegistry registry_;
    std::deque<Counting> observers_;  // destroyed before the registry
};
