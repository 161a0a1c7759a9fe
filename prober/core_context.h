// What every target of the prober shares: the event loop, the background
// workers, the random source of the pacing offsets and back-off jitter, and
// where the prober-wide figures and log lines go.
#pragma once

#include <functional>
#include <random>
#include <string>

#include "prober/background_worker.h"
#include "prober/event_loop.h"

struct CoreContext {
    EventLoop &loop;
    BackgroundWorker &worker;
    std::mt19937_64 random{std::random_device{}()};
    std::function<void(double)> send_lag = [](double) {};                     // seconds, every packet sent
    std::function<void(const std::string &)> log = [](const std::string &) {};  // one line, no newline
    // What --log.level debug shows: each session's set-up, start, end and retry.
    std::function<void(const std::string &)> debug = [](const std::string &) {};
};
