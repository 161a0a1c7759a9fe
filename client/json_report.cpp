/*
 * Turns session records, per-packet delays and the totals of a run into JSON objects, and prints
 * an object as one line of text. The helpers in the unnamed namespace decide when a figure is
 * null, so the builders can hand them raw values. RunSummary::add gathers the totals that run_json
 * prints, so it has to run for a session before the run object is built. emit_json takes a
 * function that builds the object instead of the object itself, so that an exception while
 * building is caught in the same place as one while writing.
 */
#include "client/json_report.h"

#include "common/security/mode_choice.h"

#include <arpa/inet.h>
#include <time.h>

#include <cmath>
#include <cstdio>

#include "common/error_estimate.h"
#include "common/timestamp.h"
#include "common/version.h"

using nlohmann::json;

namespace {

// Scales the per-packet delays, which are whole microseconds; the session figures go through
// msec_or_null, which divides instead.
constexpr double kMsecPerUsec = 0.001;

// JSON can write neither NaN nor infinity, so a non-finite figure becomes null in the object
// itself and a caller may pass the result of a calculation unchecked.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Divided, not multiplied, as the round trips of the latency line are, so that
// a percentile clamped to the largest round trip equals that line's maximum.
json msec_or_null(double usec) { return number_or_null(usec / 1000.0); }

// The loss ratio in per cent as the loss lines work it out; null where they
// print nan or the ratio has no count to divide by.
json ratio_or_null(uint32_t lost, uint32_t total) { return number_or_null(total == 0 ? NAN : loss_ratio(lost, total)); }

// Null keeps "nothing seen" apart from a real range: without the test on seen, min and max would
// be written as if they had been measured.
json range_or_null(const OctetRange &range) {
    return range.seen ? json{{"min", range.min}, {"max", range.max}} : json(nullptr);
}

// The field is kept in network byte order, so it is swapped once here before both decoders read
// it. An absent field gives null for the whole object, not an object with null members.
json estimate_json(const std::optional<uint16_t> &field) {
    if (!field) {
        return nullptr;
    }
    const uint16_t estimate = ntohs(*field);
    return {{"ms", error_estimate_msec(estimate)}, {"synchronized", error_estimate_synchronised(estimate)}};
}

// Expects a histogram in microseconds and the sum of the same samples, and gives milliseconds. The
// mean comes from the exact sum, not from the histogram: a sum of 3000 over 2 samples gives 1.5.
json delay_figures(const LogLinearHistogram &histogram, double sum_usec) {
    // Without samples the mean would divide by zero and the other figures would describe nothing,
    // so the whole group is null.
    if (histogram.count() == 0) {
        return nullptr;
    }
    return {{"min", msec_or_null(static_cast<double>(histogram.min()))},
            {"mean", msec_or_null(sum_usec / static_cast<double>(histogram.count()))},
            {"max", msec_or_null(static_cast<double>(histogram.max()))},
            {"p50", msec_or_null(histogram.percentile(50))},
            {"p99", msec_or_null(histogram.percentile(99))}};
}

// A one-way delay of a packet; null when the reflector's time scale is not ours.
json one_way_msec(const PacketDelays &delays, int64_t usec) {
    return delays.one_way_known ? json(static_cast<double>(usec) * kMsecPerUsec) : json(nullptr);
}

}  // namespace

// Adds to the totals without any check for repeats, so a record must be passed in once only, after
// its session has ended and its counts are final.
void RunSummary::add(const SessionRecord &record) {
    packets_sent += record.sent;
    reflections_matched += record.matched();
    rt_lost += record.counts.lost_msg;
    send_failures += record.send_failures;
}

// Splits the time into whole seconds, which strftime writes, and a remainder, which is appended as
// the fraction. For 1500000 the parts are 1 and 500000: 3 digits give "1970-01-01T00:00:01.500Z",
// and any other digit count gives "1970-01-01T00:00:01.500000Z".
std::string rfc3339_usec(uint64_t usec_since_epoch, int fraction_digits) {
    const auto seconds = static_cast<time_t>(usec_since_epoch / 1000000);
    const auto usec = static_cast<long>(usec_since_epoch % 1000000);
    tm utc = {};
    // The text ends in Z, so the calendar fields must be UTC; the _r form fills the local tm
    // instead of a buffer shared by the process.
    gmtime_r(&seconds, &utc);
    char whole[32];
    strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    if (fraction_digits == 3) {
        // The division cuts off and does not round: 999999 becomes .999, so the fraction never has
        // to carry into the seconds already written.
        snprintf(text, sizeof text, "%s.%03ldZ", whole, usec / 1000);
    } else {
        snprintf(text, sizeof text, "%s.%06ldZ", whole, usec);
    }
    return text;
}

std::string rfc3339_now() {
    timespec now = {};
    // This clock can be set while the program runs, so the start and end times of a run object
    // need not differ by the run's true length.
    clock_gettime(CLOCK_REALTIME, &now);
    return rfc3339_usec(static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec / 1000), 3);
}

// No reflection exists to read from, so the send time comes from the packet as it was sent. The
// delay, TTL and TOS members are left out altogether, not set to null, so a reader has to look at
// "reflected" first.
json lost_packet_json(uint32_t session, uint32_t index, const SenderUPacket &pack) {
    return {{"type", "packet"},
            {"session", session},
            {"sequence", index},
            {"send_time", rfc3339_usec(get_usec(&pack.time), 6)},
            {"reflected", false}};
}

// Takes the send time from the copy the reflection carries, and the sequence from the caller,
// already in host order. One-way delays are null unless the time scales match, but a negative one
// is kept: forward -200 and backward 900 microseconds give -0.2 and 0.9 ms with clocks_consistent
// false. That member is null, not false, when the delays are unknown. The forward TOS is taken
// from the reflection only when the mode has kModeDSCPECN; otherwise it is null, so that the octet
// is not read as a measurement.
json reflected_packet_json(uint32_t session, uint32_t index, const ReflectorUPacket &reflection,
                           const PacketDelays &delays, TtlTos backward, uint32_t workmode) {
    return {{"type", "packet"},
            {"session", session},
            {"sequence", index},
            {"send_time", rfc3339_usec(get_usec(&reflection.sender_time), 6)},
            {"reflected", true},
            {"reflector_sequence", ntohl(reflection.seq_number)},
            {"rtt_ms", static_cast<double>(delays.rtt_usec) * kMsecPerUsec},
            {"network_rtt_ms", static_cast<double>(network_rtt_usec(delays)) * kMsecPerUsec},
            {"forward_delay_ms", one_way_msec(delays, delays.fwd_usec)},
            {"backward_delay_ms", one_way_msec(delays, delays.swd_usec)},
            {"reflector_delay_ms", static_cast<double>(delays.intd_usec) * kMsecPerUsec},
            {"clocks_consistent",
             delays.one_way_known ? json(delays.fwd_usec >= 0 && delays.swd_usec >= 0) : json(nullptr)},
            {"forward_ttl", reflection.sender_ttl},
            {"forward_tos", (workmode & kModeDSCPECN) ? json(reflection.sender_tos) : json(nullptr)},
            {"backward_ttl", backward.ttl},
            {"backward_tos", backward.tos}};
}

// Prepares the groups that may be null first, then puts the object together in one expression. The
// record is only read, so building the object leaves its counts and statistics unchanged.
json session_json(const SessionIdentity &id, const SessionRecord &record) {
    const LossCounts &c = record.counts;
    const RoundTripStatistics &stats = record.stats;
    const uint64_t matched = record.matched();
    json rtt = nullptr;
    // The statistics are already in milliseconds and are passed on as they are, whereas the
    // histogram counts microseconds and has to be divided. Mixing up the two helpers would put a
    // figure out by a factor of 1000.
    if (matched != 0) {
        rtt = {{"min", number_or_null(stats.latency_min())},
               {"mean", number_or_null(stats.latency_avr())},
               {"max", number_or_null(stats.latency_max())},
               {"stddev", number_or_null(stats.latency_stddev())},
               {"p50", msec_or_null(record.rtt_usec.percentile(50))},
               {"p90", msec_or_null(record.rtt_usec.percentile(90))},
               {"p99", msec_or_null(record.rtt_usec.percentile(99))}};
    }
    json jitter = nullptr;
    // Jitter compares round trips with each other, so a single match leaves it null while the
    // round-trip group is already filled.
    if (matched > 1) {
        jitter = {{"min", number_or_null(stats.jitter_min())},
                  {"mean", number_or_null(stats.jitter_avr())},
                  {"max", number_or_null(stats.jitter_max())}};
    }
    json reflector_delay = nullptr;
    // The test also protects the division by matched below.
    if (matched != 0) {
        reflector_delay = {{"mean", msec_or_null(record.intd_sum_usec / static_cast<double>(matched))},
                           {"max", msec_or_null(static_cast<double>(record.intd_max_usec))}};
    }
    // When the split cannot be reported, the four directional members are null, which tells "not
    // known" apart from a measured zero.
    const bool split = record.split_reportable();
    // The presence tests come first because && stops at the first false one, so an empty optional
    // is never dereferenced. A missing estimate on either side gives false, not null.
    const bool both_synchronized = record.own_estimate && record.reflector_estimate &&
                                   error_estimate_synchronised(ntohs(*record.own_estimate)) &&
                                   error_estimate_synchronised(ntohs(*record.reflector_estimate));
    json discarded = {{"late", record.discards.late},
                      {"duplicate", record.discards.duplicate},
                      {"short", record.discards.short_datagram},
                      {"wrong_source", record.discards.wrong_source},
                      {"unknown_sequence", record.discards.unknown_sequence}};
    if (test_packets_protected(id.workmode)) {
        discarded["unauthenticated"] = record.discards.unauthenticated;  // modes 2 and 4 only
    }
    // The three loss ratios have different bases: the round-trip ratio is taken over completed,
    // not over sent, the forward one over rt_msg, and the backward one over what remains of rt_msg
    // after the forward losses.
    json session = {{"type", "session"},
            {"session", id.index},
            {"server_address", id.server_address},
            {"sender_port", id.sender_port},
            {"reflector_port", id.reflector_port},
            {"packets", record.completed},
            {"packets_sent", record.sent},
            {"send_failures", record.send_failures},
            {"reflections_matched", matched},
            {"rt_lost", c.lost_msg},
            {"rt_loss_ratio_pct", ratio_or_null(c.lost_msg, record.completed)},
            {"fw_lost", split ? json(c.fw_lost_msg) : json(nullptr)},
            {"fw_loss_ratio_pct", split ? ratio_or_null(c.fw_lost_msg, c.rt_msg) : json(nullptr)},
            {"sw_lost", split ? json(c.sw_lost_msg) : json(nullptr)},
            {"sw_loss_ratio_pct", split ? ratio_or_null(c.sw_lost_msg, c.rt_msg - c.fw_lost_msg) : json(nullptr)},
            {"rtt_ms", rtt},
            {"jitter_ms", jitter},
            {"forward_delay_ms", delay_figures(record.fwd_usec, record.fwd_sum_usec)},
            {"backward_delay_ms", delay_figures(record.swd_usec, record.swd_sum_usec)},
            {"clocks_synchronized", both_synchronized},
            {"reflector_delay_ms", reflector_delay},
            {"discarded", discarded},
            {"forward_ttl", range_or_null(record.fw_ttl)},
            {"forward_tos", (id.workmode & kModeDSCPECN) ? range_or_null(record.fw_tos) : json(nullptr)},
            {"backward_ttl", range_or_null(record.sw_ttl)},
            {"backward_tos", range_or_null(record.sw_tos)},
            {"sender_error_estimate", estimate_json(record.own_estimate)},
            {"reflector_error_estimate", estimate_json(record.reflector_estimate)},
            {"interrupted", record.interrupted}};
    if (record.reflected_octets_differing) {
        session["reflected_octets_differing"] = *record.reflected_octets_differing;  // reflect-octets mode only
    }
    return session;
}

// Meant to be called when the run is over: end_time is read from the clock here, and the exit
// status must already be decided by the caller. Members that an early failure leaves unset, such
// as the mode or the server address, become null, so their defaults are not taken for results.
json run_json(const char *progname, const ClientSettings &s, const RunSummary &run, const ClientFailure &failure,
              int exit_status) {
    const std::string failure_line = failure_text(failure);
    json object = {{"type", "run"},
                   {"program", progname},
                   {"version", kPathechoVersion},
                   {"start_time", run.start_time},
                   {"end_time", rfc3339_now()},
                   {"server_name", s.server_name != nullptr ? json(s.server_name) : json(nullptr)},
                   {"server_address", run.server_address.empty() ? json(nullptr) : json(run.server_address)},
                   {"options",
                    {{"authmode", s.authmode},
                     {"port_sender", s.port_send},
                     {"port_receiver", s.port_recv},
                     {"sessions", s.test_sessions_no},
                     {"packets_per_session", s.test_sessions_msg},
                     {"interval_ms", s.interv_msg},
                     {"packet_length", s.payload_len},
                     {"tos", s.snd_tos},
                     {"octets_to_reflect", s.otbr},
                     {"ipv6", s.socket_family == AF_INET6},
                     {"verbose", verbose != 0}}},
                   {"mode", run.mode_agreed ? json(run.workmode) : json(nullptr)},
                   {"sessions_requested", s.test_sessions_no},
                   {"sessions_accepted", run.sessions_accepted},
                   {"totals",
                    {{"packets_sent", run.packets_sent},
                     {"send_failures", run.send_failures},
                     {"reflections_matched", run.reflections_matched},
                     {"rt_lost", run.rt_lost}}},
                   {"interrupted", failure.step == FailedStep::kInterrupted},
                   {"signal", failure.step == FailedStep::kInterrupted ? json(failure.signal) : json(nullptr)},
                   {"failure", failure_line.empty() ? json(nullptr) : json(failure_line)},
                   {"exit_status", exit_status}};
    if (s.stamp) {
        object["options"]["stamp_port"] = s.stamp_port;  // only in STAMP mode: TWAMP runs keep their object
    }
    return object;
}

// Being noexcept, it would end the program if an exception got out, hence the catch of everything,
// including what the builder throws.
void emit_json(const std::function<json()> &build) noexcept {
    try {
        // The indent of -1 keeps the object on one line, and line breaks inside strings are
        // escaped. The text is complete before anything is printed, so a failed build leaves no
        // partial line on the output.
        const std::string line = build().dump(-1, ' ', false, json::error_handler_t::replace);
        fprintf(stdout, "%s\n", line.c_str());
    } catch (...) {
        // Only an allocation can fail here; the line is lost, the run goes on.
    }
}
