/*
 * Keeps the running targets in step with a list of plans. apply() ends what is no longer wanted,
 * leaves unchanged targets alone and builds the rest, each wired from its metrics and optional
 * status to the target that reports to them. end() takes that chain down in reverse.
 */
#include "prober/target_set.h"

#include <set>

// The target goes first because it holds a reference to the observer, and the tee goes before the
// metrics and status it forwards to.
void TargetSet::end(Running &running) {
    running.target.reset();   // StopSessions, sockets closed
    running.both.reset();
    running.metrics.reset();  // its series removed
    if (running.status != nullptr && board_ != nullptr) {
        board_->remove(running.config.name);
    }
    running.status.reset();
}

void TargetSet::apply(std::vector<PlannedTarget> planned) {
    std::set<std::string> wanted;
    for (const PlannedTarget &t : planned) {
        wanted.insert(t.config.name);
    }
    for (auto it = running_.begin(); it != running_.end();) {
        if (wanted.count(it->first) == 0) {
            end(it->second);
            it = running_.erase(it);
        } else {
            ++it;
        }
    }
    for (PlannedTarget &next : planned) {
        const TargetConfig &config = next.config;
        const auto found = running_.find(config.name);
        if (found != running_.end()) {
            // Only the configuration is compared; the plan just made for an unchanged target is
            // dropped.
            if (found->second.config == config) {
                continue;  // unchanged: its session and counters go on
            }
            // Changed: the old one's series go before the new one's come.
            end(found->second);
            running_.erase(found);
        }
        Running &running = running_[config.name];
        running.config = config;
        running.metrics = std::make_unique<TargetMetrics>(registry_, config);
        TargetObserver *observer = running.metrics.get();
        // With a board, a tee passes each event to both metrics and status; without one, the
        // target reports to the metrics directly.
        if (board_ != nullptr) {
            running.status = board_->add(registry_, config);
            running.both = std::make_unique<TeeObserver>(*running.metrics, *running.status);
            observer = running.both.get();
        }
        running.target = std::make_unique<ContinuousTarget>(context_, std::move(next.plan), *observer);
    }
}

// end() runs for each entry first, because erasing alone would not take the statuses off the
// board.
void TargetSet::clear() {
    for (auto &[name, running] : running_) {
        end(running);
    }
    running_.clear();
}

// The pointer is null for an unknown name and holds only until that target is ended or replaced.
const ContinuousTarget *TargetSet::find(const std::string &name) const {
    const auto found = running_.find(name);
    return found == running_.end() ? nullptr : found->second.target.get();
}
