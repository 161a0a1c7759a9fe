/*
 * Turns outcomes, interval figures, session records and the run summary into JSON objects and
 * prints each as one line. A JsonReporter method passes emit_json a lambda that calls the matching
 * builder and, for STAMP data, merges extra members into the result. Within an object, a figure
 * that could not be obtained is mostly written as null, while members that belong to one mode or
 * option are left out altogether. Milliseconds go through msec_json, so they share one rounding
 * and one treatment of values that are not finite.
 */
#include "client/json_report.h"

#include "common/security/mode_choice.h"

#include <arpa/inet.h>
#include <time.h>

#include <cmath>
#include <cstdio>

#include "client/stamp_tlv_report.h"
#include "common/error_estimate.h"
#include "common/timestamp.h"
#include "common/version.h"

using nlohmann::json;

namespace {

constexpr double kMsecPerUsec = 0.001;

// JSON has no notation for NaN or infinity, so such a value becomes null.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// A figure rounded to `decimals` places: the nearest double then prints with
// just those digits, not the binary noise of the computation.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }

// Milliseconds to the nanosecond; null for a figure with no sample.
json msec_json(double msec) { return number_or_null(rounded(msec, 1e6)); }

// Divided, not multiplied, as the round trips of the latency line are, so that
// a percentile clamped to the largest round trip equals that line's maximum.
json msec_or_null(double usec) { return msec_json(usec / 1000.0); }

// The loss ratio in per cent, worked out in double, to 4 decimals; null
// where there is no count to divide by.
json ratio_or_null(uint32_t lost, uint32_t total) {
    if (total == 0) {
        return nullptr;
    }
    // One lost of three is 33.33333...; scaled by 1e4, rounded and scaled back, it is written as
    // 33.3333.
    return rounded(100.0 * static_cast<double>(lost) / static_cast<double>(total), 1e4);
}

// Null until a value has been seen, since min and max describe nothing before that.
json range_or_null(const OctetRange &range) {
    return range.seen ? json{{"min", range.min}, {"max", range.max}} : json(nullptr);
}

json estimate_json(const std::optional<uint16_t> &field) {
    if (!field) {
        return nullptr;
    }
    // The field is kept in network byte order, so it is swapped before either the size or the
    // synchronized flag is read from it.
    const uint16_t estimate = ntohs(*field);
    return {{"ms", msec_json(error_estimate_msec(estimate))},
            {"synchronized", error_estimate_synchronised(estimate)}};
}

// The mean comes from the separately kept sum, not from the histogram, which supplies the count,
// extremes and percentiles. The sum must therefore cover the same samples as the histogram. The
// early return also keeps the mean from dividing by zero.
json delay_figures(const LogLinearHistogram &histogram, double sum_usec) {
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
    return delays.one_way_known ? msec_json(static_cast<double>(usec) * kMsecPerUsec) : json(nullptr);
}

json not_measured_json(const RunSummary &run) {
    // Starts as an empty array, so a run with every session measured writes [] and not null.
    json list = json::array();
    for (const SessionNotMeasured &session : run.not_measured) {
        list.push_back({{"request", session.request}, {"reason", session.reason}});
    }
    return list;
}

}  // namespace

std::string rfc3339_usec(uint64_t usec_since_epoch, int fraction_digits) {
    const auto seconds = static_cast<time_t>(usec_since_epoch / 1000000);
    const auto usec = static_cast<long>(usec_since_epoch % 1000000);
    tm utc = {};
    gmtime_r(&seconds, &utc);
    char whole[32];
    strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[48];
    // The fraction is cut, not rounded: 123987 microseconds print as .123 with 3 digits, so no
    // carry into the seconds can arise. Any fraction_digits other than 3 gives six digits.
    if (fraction_digits == 3) {
        snprintf(text, sizeof text, "%s.%03ldZ", whole, usec / 1000);
    } else {
        snprintf(text, sizeof text, "%s.%06ldZ", whole, usec);
    }
    return text;
}

std::string rfc3339_now() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return rfc3339_usec(static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec / 1000), 3);
}

json packet_json(uint32_t session, const PacketOutcome &outcome, uint32_t workmode) {
    // Covers both a failed send and a lost packet. The send time is taken from outcome.sent,
    // because outcome.reflection describes only a packet that came back. The delay, TTL and TOS
    // members are absent here, not null, so a reader should test "reflected" first.
    if (outcome.fate != PacketFate::kReflected) {
        return {{"type", "packet"},
                {"session", session},
                {"sequence", outcome.sequence},
                {"send_time", rfc3339_usec(get_usec(&outcome.sent.send_time), 6)},
                {"reflected", false}};
    }
    const ReflectionFigures &r = outcome.reflection;
    const PacketDelays &delays = r.delays;
    // One-way delays may be negative when the two clocks disagree, and they are written as they
    // are: a forward delay of -200 usec and a backward one of 900 give -0.2 and 0.9, with
    // clocks_consistent false. When the one-way delays are unknown, all three members are null.
    // forward_tos needs the DSCP-ECN mode bit and is null without it.
    return {{"type", "packet"},
            {"session", session},
            {"sequence", outcome.sequence},
            {"send_time", rfc3339_usec(get_usec(&r.sender_time), 6)},
            {"reflected", true},
            {"reflector_sequence", r.reflector_number},
            {"rtt_ms", msec_json(static_cast<double>(delays.rtt_usec) * kMsecPerUsec)},
            {"network_rtt_ms", msec_json(static_cast<double>(network_rtt_usec(delays)) * kMsecPerUsec)},
            {"forward_delay_ms", one_way_msec(delays, delays.fwd_usec)},
            {"backward_delay_ms", one_way_msec(delays, delays.swd_usec)},
            {"reflector_delay_ms", msec_json(static_cast<double>(delays.intd_usec) * kMsecPerUsec)},
            {"clocks_consistent",
             delays.one_way_known ? json(delays.fwd_usec >= 0 && delays.swd_usec >= 0) : json(nullptr)},
            {"forward_ttl", r.forward_ttl},
            {"forward_tos", (workmode & kModeDSCPECN) ? json(r.forward_tos) : json(nullptr)},
            {"backward_ttl", r.backward_ttl},
            {"backward_tos", r.backward_tos}};
}

json interval_json(uint32_t session, const IntervalFigures &figures) {
    // Stays null when no packet of the interval came back; sent and lost are still reported.
    json rtt = nullptr;
    if (figures.rtt_usec.count() != 0) {
        rtt = {{"min", msec_or_null(static_cast<double>(figures.rtt_usec.min()))},
               {"mean", msec_or_null(figures.rtt_sum_usec / static_cast<double>(figures.rtt_usec.count()))},
               {"max", msec_or_null(static_cast<double>(figures.rtt_usec.max()))},
               {"p99", msec_or_null(figures.rtt_usec.percentile(99))}};
    }
    return {{"type", "interval"},
            {"session", session},
            {"start_s", rounded(figures.start_sec, 1e6)},
            {"end_s", rounded(figures.end_sec, 1e6)},
            {"sent", figures.sent},
            {"lost", figures.lost},
            {"rtt_ms", rtt}};
}

// Builds the final object of one session from its record. The blocks for round trip, jitter and
// reflector delay are prepared first and start as null, so a session without the needed samples
// keeps the same member names. Only discarded.unauthenticated and reflected_octets_differing come
// and go with the mode.
json session_json(const SessionIdentity &id, const SessionRecord &record, bool authenticated_replies) {
    const LossCounts &c = record.counts;
    const RoundTripStatistics &stats = record.stats;
    const uint64_t matched = record.matched();
    json rtt = nullptr;
    if (matched != 0) {
        // Extremes, mean and deviation come from stats, already in milliseconds; the percentiles
        // come from the histogram in microseconds and so take the dividing helper. Mixing up the
        // two helpers would shift a figure by a factor of 1000.
        rtt = {{"min", msec_json(stats.latency_min())},
               {"mean", msec_json(stats.latency_avr())},
               {"max", msec_json(stats.latency_max())},
               {"stddev", msec_json(stats.latency_stddev())},
               {"p50", msec_or_null(record.rtt_usec.percentile(50))},
               {"p90", msec_or_null(record.rtt_usec.percentile(90))},
               {"p99", msec_or_null(record.rtt_usec.percentile(99))}};
    }
    json jitter = nullptr;
    // Jitter needs at least two matched reflections; with a single one the member stays null.
    if (matched > 1) {
        jitter = {{"min", msec_json(stats.jitter_min())},
                  {"mean", msec_json(stats.jitter_avr())},
                  {"max", msec_json(stats.jitter_max())}};
    }
    json reflector_delay = nullptr;
    // The mean divides by matched, so it is worked out only when that is not zero.
    if (matched != 0) {
        reflector_delay = {{"mean", msec_or_null(record.intd_sum_usec / static_cast<double>(matched))},
                           {"max", msec_or_null(static_cast<double>(record.intd_max_usec))}};
    }
    const bool split = record.split_reportable();
    // Both ends must have supplied an estimate and both must claim synchronisation. A missing
    // estimate gives false here, not null; the two error estimate members show which one was
    // missing.
    const bool both_synchronized = record.own_estimate && record.reflector_estimate &&
                                   error_estimate_synchronised(ntohs(*record.own_estimate)) &&
                                   error_estimate_synchronised(ntohs(*record.reflector_estimate));
    json discarded = {{"late", record.discards.late},
                      {"duplicate", record.discards.duplicate},
                      {"short", record.discards.short_datagram},
                      {"wrong_source", record.discards.wrong_source},
                      {"unknown_sequence", record.discards.unknown_sequence},
                      {"implausible", record.discards.implausible}};
    // Added only when replies are authenticated, so that a zero means none failed the check and
    // not that no check was made.
    if (authenticated_replies) {
        discarded["unauthenticated"] = record.discards.unauthenticated;
    }
    json icmp = json::object();
    // Each kind gets a member even when its count is zero, so the set of keys does not depend on
    // what arrived.
    for (std::size_t k = 0; k < kIcmpKinds; ++k) {
        icmp[icmp_kind_name(static_cast<IcmpKind>(k))] = record.icmp_errors[k];
    }
    // The loss ratios have different bases. The forward one divides by c.rt_msg, the backward one
    // by what is left after the forward losses: with rt_msg 100, fw_lost 10 and sw_lost 9 they are
    // 10 % and 9 of 90, again 10 %. If the forward losses use up the whole base, the backward
    // ratio is null. The direction members are null as a group when split is false.
    json session = {{"type", "session"},
            {"session", id.index},
            {"server_address", id.server_address},
            {"sender_port", id.sender_port},
            {"reflector_port", id.reflector_port},
            {"packets", record.completed()},
            {"packets_sent", record.sent},
            {"send_failures", record.send_failures},
            {"reflections_matched", matched},
            {"rt_lost", c.lost_msg},
            {"rt_loss_ratio_pct", ratio_or_null(c.lost_msg, record.completed())},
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
            {"icmp_errors", icmp},
            {"ended_by", record.ended_by.empty() ? json(nullptr) : json(record.ended_by)},
            {"interrupted", record.interrupted}};
    if (record.reflected_octets_differing) {
        session["reflected_octets_differing"] = *record.reflected_octets_differing;  // reflect-octets mode only
    }
    return session;
}

json run_json(const char *progname, const ClientSettings &s, const RunSummary &run, const ClientFailure &failure,
              int exit_status) {
    // An empty text stands for no failure and becomes null in the object below.
    const std::string failure_line = failure_text(failure);
    // end_time is read from the clock while the object is built, so this has to be called when the
    // run is really over. mode is null until one has been agreed, which keeps a run that failed
    // earlier apart from one with a mode word of 0. interrupted and signal both follow from
    // failure.step, so a signal number appears only together with interrupted true.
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
                     {"paced", s.paced},
                     {"timeout_ms", s.timeout_msec},
                     {"verbose", s.verbose}}},
                   {"mode", run.mode_agreed ? json(run.workmode) : json(nullptr)},
                   {"sessions_requested", s.test_sessions_no},
                   {"sessions_accepted", run.sessions_accepted},
                   {"totals",
                    {{"packets_sent", run.packets_sent},
                     {"send_failures", run.send_failures},
                     {"reflections_matched", run.reflections_matched},
                     {"rt_lost", run.rt_lost}}},
                   {"sessions_not_measured", not_measured_json(run)},
                   {"sessions_without_reflection", run.silent_sessions},
                   {"interrupted", failure.step == FailedStep::kInterrupted},
                   {"signal", failure.step == FailedStep::kInterrupted ? json(failure.signal) : json(nullptr)},
                   {"failure", failure_line.empty() ? json(nullptr) : json(failure_line)},
                   {"exit_status", exit_status}};
    if (s.stamp) {
        object["options"]["stamp_port"] = s.stamp_port;  // only in STAMP mode: TWAMP runs keep their object
    }
    return object;
}

// The object is built inside the try block, so an exception from the builder is caught like one
// from dump(); one that got past this noexcept function would end the program. An indent of -1
// puts no line breaks in the output, and JSON escapes those inside strings, which keeps each
// object on one line. Escaping also covers NUL characters, so printing through c_str() does not
// cut the text short.
void emit_json(const std::function<json()> &build) noexcept {
    try {
        const std::string line = build().dump(-1, ' ', false, json::error_handler_t::replace);
        fprintf(stdout, "%s\n", line.c_str());
    } catch (...) {
        // Only an allocation can fail here; the line is lost, the run goes on.
    }
}

void JsonReporter::packet_settled(const SessionIdentity &session, const SettledPacket &packet,
                                  const SessionRecord &) {
    // Tested before anything is built, so a run without -v spends no time on packet objects.
    if (!s_.verbose) {
        return;
    }
    // emit_json calls the lambda before it returns, so capturing the arguments by reference is
    // sound; storing it for later would leave the references dangling.
    emit_json([&] {
        json object = packet_json(session.index, packet.outcome, session.workmode);
        if (packet.stamp != nullptr) {
            // update() overwrites a member of the same name, so a STAMP member would take the
            // place of a general one.
            object.update(stamp_packet_members(*packet.stamp, s_.stamp_ext));
        }
        return object;
    });
}

void JsonReporter::interval_ended(const SessionIdentity &session, const IntervalFigures &figures) {
    emit_json([&] { return interval_json(session.index, figures); });
}

void JsonReporter::session_ended(const SessionIdentity &session, const SessionRecord &record) {
    emit_json([&] {
        // Protection can come from the TWAMP mode word or from the STAMP option; the option counts
        // only when STAMP is in use.
        const bool authenticated =
            test_packets_protected(session.workmode) || (s_.stamp && s_.stamp_ext.authenticated);
        json object = session_json(session, record, authenticated);
        if (record.stamp) {
            object.update(stamp_session_members(*record.stamp, s_.stamp_ext));
        }
        return object;
    });
}

// The summary must be complete by now, because its totals are written as they stand.
void JsonReporter::run_ended(const RunEnd &run) {
    emit_json([&] { return run_json(progname_, s_, run.summary, run.failure, run.exit_status); });
}
