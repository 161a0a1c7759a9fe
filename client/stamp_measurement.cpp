/*
 * Runs the STAMP sessions of one client run. It opens a socket for each requested session, records
 * and reports those that fail, and passes the open ones to measure_sessions() together. A failed
 * socket costs only its own session, while an end other than completed makes the whole run fail.
 */
#include "client/stamp_measurement.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/session_run.h"
#include "client/sessions.h"
#include "client/settings.h"
#include "client/stop_signal.h"
#include "common/address.h"
#include "common/metrics.h"

bool run_stamp_measurement(const sockaddr_storage &server, const ClientSettings &s, const HmacSha256 *key,
                           RunSummary *run, ClientFailure *failure, Reporter &report) {
    char address[kAddressTextLength];
    address_text(server, address);
    run->server_address = address;
    // Every socket is open before the first session, so each session has a
    // port of its own (RFC 8972 section 3: a session is its 4-tuple).
    std::vector<twamp_test_info> sessions;
    for (uint32_t i = 0; i < s.test_sessions_no; ++i) {
        twamp_test_info e;
        std::string why;
        if (!open_test_socket(s, &e, &why)) {
            // The index here is that of the requested session, while the verbose line below counts
            // opened sockets: if request 1 fails, request 2 is recorded as 2 but printed as 1.
            run->not_measured.push_back({i, why});
            report.session_not_measured(run->not_measured.back());
            continue;
        }
        e.port = s.stamp_port;
        if (s.verbose) {
            fprintf(stderr, "#Session \t%d, Sender port \t%d, Reflector \t%s, STAMP\n",
                    static_cast<int>(sessions.size()), e.testport, endpoint_text(address, e.port).c_str());
        }
        sessions.push_back(std::move(e));
    }
    if (s.verbose) {
        // DSCP is the upper six bits of the TOS octet: TOS 184 prints as DSCP 46.
        fprintf(stderr, "Nb of Packets \t%u, Packet length \t%d, DSCP \t%d, TOS \t%d\n", s.test_sessions_msg,
                s.payload_len, s.snd_tos >> 2, s.snd_tos);
    }
    run->sessions_accepted = static_cast<uint32_t>(sessions.size());
    const MeasuredPeer peer{server, address, 0, Protocol::kStamp, key};
    // A pending stop signal turns even a completed measurement into kInterrupted.
    if (measure_sessions(peer, sessions, s, run, report) != SessionEnd::kCompleted || stop_signal() != 0) {
        fail(failure, FailedStep::kInterrupted);
        return false;
    }
    return true;
}
