#include "client/run.h"

#include <cstdio>
#include <string>

#include "client/failure.h"
#include "client/json_report.h"
#include "client/lookup.h"
#include "client/measurement.h"
#include "client/reporter.h"
#include "client/stamp_measurement.h"
#include "client/text_report.h"
#include "common/address.h"
#include "common/twamp.h"

int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key, const HmacSha256 *stamp_key) {
    TextReporter text(s);
    JsonReporter json(progname, s);
    ReporterList report;
    report.add(&text);
    if (s.json) {
        report.add(&json);
    }
    RunSummary run;
    run.start_time = rfc3339_now();
    ClientFailure failure;
    sockaddr_storage server;
    bool completed = false;
    if (!lookup_server(s.server_name, s.socket_family, &server, &failure.reason)) {
        fail(&failure, FailedStep::kNoSuchHost);
        failure.endpoint = endpoint_text(s.server_name != nullptr ? s.server_name : "",
                                         s.stamp ? s.stamp_port : kTwampControlPort);
    } else {
        completed = s.stamp ? run_stamp_measurement(server, s, stamp_key, &run, &failure, report)
                            : run_measurement(server, s, &run, &failure, report, key);
    }
    int status = 0;
    if (!completed) {
        status = failure.step == FailedStep::kInterrupted ? 128 + failure.signal : 1;
    }
    report.run_ended(RunEnd{run, failure, status});
    return status;
}
