// The running continuous targets, each with its series, kept in step with
// the configuration: at a reload, a target whose configuration is unchanged
// keeps its session and counters, a removed one ends (StopSessions) and its
// series go, a new or changed one starts afresh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "prober/config.h"
#include "prober/continuous_target.h"
#include "prober/core_context.h"
#include "prober/metrics_registry.h"
#include "prober/target_metrics.h"
#include "prober/target_plan.h"
#include "prober/target_plans.h"
#include "prober/target_status.h"

class TargetSet {
public:
    TargetSet(CoreContext &context, MetricsRegistry &registry) : context_(context), registry_(registry) {}
    ~TargetSet() { clear(); }
    TargetSet(const TargetSet &) = delete;
    TargetSet &operator=(const TargetSet &) = delete;

    // Makes the running set the targets of `planned`, each with its plan.
    void apply(std::vector<PlannedTarget> planned);
    // Ends every target (each TWAMP session gets its StopSessions).
    void clear();

    std::size_t size() const { return running_.size(); }
    const ContinuousTarget *find(const std::string &name) const;

    // Where the targets' statuses go (the page at /); set before apply().
    void set_board(StatusBoard *board) { board_ = board; }

private:
    struct Running {
        TargetConfig config;
        std::unique_ptr<TargetMetrics> metrics;
        std::shared_ptr<TargetStatus> status;
        std::unique_ptr<TeeObserver> both;
        std::unique_ptr<ContinuousTarget> target;  // destroyed before its metrics
    };
    void end(Running &running);

    CoreContext &context_;
    MetricsRegistry &registry_;
    std::map<std::string, Running> running_;
    StatusBoard *board_ = nullptr;
};
