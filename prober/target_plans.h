// The measurement core's plans made from the loaded configuration: each
// target's packets, with the passphrase of its key read from its key file,
// and the bursts of the /probe modules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "prober/config.h"
#include "prober/probe_runner.h"
#include "prober/target_plan.h"

// The plan of one continuous target. Modes 2, 4 and 8 read the key file and
// take the entry named by key_id (or its only one): nullopt and one line in
// `error` when that fails.
std::optional<TargetPlan> plan_of(const TargetConfig &target, std::string *error);

// A continuous target's configuration with the plan made from it.
struct PlannedTarget {
    TargetConfig config;
    TargetPlan plan;
};

// The plans of every target of `config`, or nullopt with one line in `error`.
std::optional<std::vector<PlannedTarget>> plans_of(const Config &config, std::string *error);

// The burst of `module` towards `host` and `port` (0: the module's port),
// with its key read as plan_of does.
std::optional<BurstPlan> burst_plan_of(const ModuleConfig &module, const std::string &host, uint16_t port,
                                       std::string *error);
