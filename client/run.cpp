/*
 * Takes a run from the server look-up to its exit status. The measurement sends its events to a
 * list of reporters while filling the run summary and the failure; afterwards the failure is
 * settled, the picture is written, and the status is derived from that failure. The closing event
 * comes last because it carries all three.
 */
#include "client/run.h"

#include <cstdio>
#include <string>

#include "client/failure.h"
#include "client/json_report.h"
#include "client/lookup.h"
#include "client/measurement.h"
#include "client/reporter.h"
#include "client/stamp_measurement.h"
#include "client/plot_report.h"
#include "client/status_line.h"
#include "client/text_report.h"
#include "common/address.h"
#include "common/twamp.h"

namespace {

// A run that went through still fails, as ping does when nothing answers,
// when a requested session was not measured or one got no reflection.
void judge_completed_run(const ClientSettings &s, const RunSummary &run, ClientFailure *failure) {
    // Unmeasured sessions take precedence over silent ones, since the failure holds a single step.
    if (!run.not_measured.empty()) {
        failure->step = FailedStep::kSessionsNotMeasured;
        failure->sessions = static_cast<unsigned>(run.not_measured.size());
        failure->requested = s.test_sessions_no;
    } else if (!run.silent_sessions.empty()) {
        failure->step = FailedStep::kNoReflection;
        failure->session = run.silent_sessions.front();
        failure->sessions = static_cast<unsigned>(run.silent_sessions.size());
    }
}

}  // namespace

int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key, const HmacSha256 *stamp_key) {
    StatusLine status_line(status_terminal(s), s.test_sessions_msg);
    TextReporter text(s, &status_line);
    JsonReporter json(progname, s);
    PlotReporter plot(std::string(progname) + ": round trip and one-way delays to " +
                      (s.server_name != nullptr ? s.server_name : ""));
    // The list keeps plain pointers, so the reporters are declared before it and outlive it.
    ReporterList report;
    report.add(&text);
    if (s.json) {
        report.add(&json);
    }
    if (s.plot_file != nullptr) {
        report.add(&plot);
    }
    report.add(&status_line);  // last: drawn after the other lines of an event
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
    // Only a completed run is judged, so a failure already recorded by the look-up or the
    // measurement is not overwritten.
    if (completed) {
        judge_completed_run(s, run, &failure);
    }
    std::string plot_error;
    // The picture is attempted even after a failed run, and before the closing event, so that a
    // write error can still change the exit status.
    if (s.plot_file != nullptr && !plot.write(s.plot_file, &plot_error)) {
        ClientFailure unwritten;
        unwritten.step = FailedStep::kPlotNotWritten;
        unwritten.reason = std::string(s.plot_file) + ": " + plot_error;
        if (failure.step == FailedStep::kNone) {
            failure = unwritten;
        } else {
            print_failure(unwritten);  // the run's own failure is the one reported last
        }
    }
    int status = 0;
    if (failure.step != FailedStep::kNone) {
        // A stop by SIGINT, signal 2, gives 130.
        status = failure.step == FailedStep::kInterrupted ? 128 + failure.signal : 1;
    }
    report.run_ended(RunEnd{run, failure, status});
    return status;
}
