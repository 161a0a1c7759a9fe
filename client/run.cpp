#include "client/run.h"

#include <cstdio>
#include <string>

#include "client/failure.h"
#include "client/json_report.h"
#include "client/lookup.h"
#include "client/measurement.h"
#include "client/stamp_measurement.h"

namespace {

// Packets went out and nothing at all came back: most often something on
// the path drops them, not the server.
void print_no_reflection_hint(const ClientSettings &s, const RunSummary &run) {
    if (run.packets_sent == 0 || run.reflections_matched != 0 || run.datagrams_discarded != 0) {
        return;
    }
    if (s.stamp) {
        fprintf(stderr, "No test packet came back: a firewall on the path may drop the test packets\n");
    } else {
        fprintf(stderr, "No test packet came back: a firewall or a NAT on the path may drop the test packets; "
                        "--stamp crosses NATs that TWAMP cannot\n");
    }
}

}  // namespace

int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key, const HmacSha256 *stamp_key) {
    RunSummary run;
    run.start_time = rfc3339_now();
    ClientFailure failure;
    sockaddr_storage server;
    bool completed = false;
    if (!lookup_server(s.server_name, s.socket_family, &server, &failure.reason)) {
        fail(&failure, FailedStep::kNoSuchHost);
    } else {
        completed = s.stamp ? run_stamp_measurement(server, s, stamp_key, &run, &failure)
                            : run_measurement(server, s, &run, &failure, key);
    }
    print_no_reflection_hint(s, run);
    print_failure(failure);
    int status = 0;
    if (!completed) {
        status = failure.step == FailedStep::kInterrupted ? 128 + failure.signal : 1;
    }
    if (s.json) {
        emit_json([&] { return run_json(progname, s, run, failure, status); });
    }
    return status;
}
