// What every target of the prober shares: the event loop, the background
// workers, the random source of the pacing offsets and back-off jitter, and
// where the prober-wide figures and log lines go.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "prober/background_worker.h"
#include "prober/event_loop.h"

struct CoreContext {
    EventLoop &loop;
    BackgroundWorker &worker;
    std::mt19937_64 random{std::random_device{}()};
    std::function<void(double)> send_lag = [](double) {};                     // seconds, every packet sent
    // One log line: what happened, and its key=value fields (the target, a
    // reason). `log` is for warnings; `debug` for what --log.level debug
    // shows: each session's set-up, start and next attempt, each burst's steps.
    using LogFields = std::vector<std::pair<std::string, std::string>>;
    std::function<void(const std::string &, const LogFields &)> log = [](const std::string &, const LogFields &) {};
    std::function<void(const std::string &, const LogFields &)> debug = [](const std::string &, const LogFields &) {};
};
