// One /probe request: a short burst towards a target given in the request,
// run on the event loop and answered to the HTTP thread that asked for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ProbeRequest {
    std::string target;             // HOST or HOST:PORT from the query string
    std::string module;             // a name under modules: in the configuration
    std::string host;               // the target's host, checked for its form but not looked up
    uint16_t port = 0;              // the target's port; 0: none given, the module's
    double deadline_seconds = 0.0;  // the burst ends within this time from its start
};

// The figures of one finished burst; absent figures are not exported.
struct BurstResult {
    bool success = false;           // the session was set up and at least one packet came back
    double duration_seconds = 0.0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t lost = 0;                      // packets still pending at the deadline count here
    std::optional<uint64_t> lost_forward;   // only where the split is known
    std::optional<uint64_t> lost_backward;
    std::optional<double> round_trip_min_seconds;
    std::optional<double> round_trip_mean_seconds;
    std::optional<double> round_trip_max_seconds;
    std::optional<double> round_trip_p50_seconds;
    std::optional<double> round_trip_p99_seconds;
    std::optional<double> forward_delay_mean_seconds;
    std::optional<double> backward_delay_mean_seconds;
    std::optional<bool> local_clock_synchronized;
    std::optional<bool> reflector_clock_synchronized;
    std::vector<std::string> log;   // what the burst did, a line each (/probe?debug=true)
};
