// The bursts of /probe: each request is handed from the HTTP thread to the
// event loop through its inbox, runs there as one short session (look-up,
// set-up, `count` paced packets), and its figures go back to the waiting
// HTTP thread. The burst ends by the request's deadline: the wait for each
// packet is cut so that the last one is decided by then, and a packet still
// pending at the deadline counts as lost. Nothing of a burst lasts.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "prober/core_context.h"
#include "prober/loop_inbox.h"
#include "prober/probe_burst.h"
#include "prober/target_plan.h"

// What one burst sends: the packets as a target's, and how many.
struct BurstPlan {
    TargetPlan packets;
    unsigned count = 10;
};

// The plan of a module for the request's host and port (0: the module's),
// or nullopt when no such module is configured. Called on the loop thread.
using ModuleLookup = std::function<std::optional<BurstPlan>(const std::string &module, const std::string &host,
                                                            uint16_t port)>;

// The schedule of a burst of `count` packets at `interval` that must be
// decided within `available`: as many packets as can leave by then (at
// least one), and the wait for each cut to what is left after the last send.
struct BurstSchedule {
    unsigned count;
    std::chrono::nanoseconds timeout;
};
BurstSchedule burst_schedule(unsigned count, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             std::chrono::nanoseconds available);

class ProbeRunner {
public:
    ProbeRunner(CoreContext &context, LoopInbox &inbox, ModuleLookup modules);
    ~ProbeRunner();
    ProbeRunner(const ProbeRunner &) = delete;
    ProbeRunner &operator=(const ProbeRunner &) = delete;

    // HTTP thread: runs the burst on the loop and waits for its result (at
    // most its deadline and a margin; a failed result when the loop does
    // not answer in time or the prober is stopping).
    BurstResult run(const ProbeRequest &request);

    // Loop thread: ends every burst now (each answers with what it has) and
    // refuses new ones; for the stop.
    void close();

    std::size_t running() const { return bursts_.size(); }

private:
    class Burst;
    void start(const ProbeRequest &request, std::shared_ptr<std::promise<BurstResult>> answer);
    void finished(uint64_t id);

    CoreContext &context_;
    LoopInbox &inbox_;
    ModuleLookup modules_;
    std::atomic<bool> closed_{false};
    uint64_t next_id_ = 1;
    std::map<uint64_t, std::unique_ptr<Burst>> bursts_;  // loop thread only
};
