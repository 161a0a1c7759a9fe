/*
 * Turns the figures of STAMP extensions into text lines and JSON members. The two outputs treat
 * missing answers differently: the text leaves a line out, while the JSON keeps the key of
 * whatever was asked and sets it to null. Session output reads the gathered StampSessionFigures,
 * packet output the TLVs of a single reply. Both go through the same naming helpers, so a clock
 * source or timestamping method reads alike everywhere.
 */
#include "client/stamp_tlv_report.h"

#include <arpa/inet.h>

#include <cstdio>

#include "client/json_report.h"
#include "common/address.h"
#include "common/timestamp.h"

using nlohmann::json;

namespace {

// The brackets keep an IPv6 address's own colons apart from the one before the port.
std::string endpoint_text(const sockaddr_storage &sa) {
    char text[kAddressTextLength];
    address_text(sa, text);
    const unsigned port = ntohs(address_port(sa));
    return sa.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                    : std::string(text) + ":" + std::to_string(port);
}

// A code without a name keeps its number, so 9 reads "code 9" and nothing the reflector sent is
// hidden.
std::string sync_name(uint8_t code) {
    switch (code) {
    case 0:
        return "not reported";
    case 1:
        return "NTP";
    case 2:
        return "PTP";
    case 3:
        return "SSU/BITS";
    case 4:
        return "GNSS";
    case 5:
        return "local free-running";
    default:
        return "code " + std::to_string(code);
    }
}

// Serves the reflector's receive and send timestamps as well as the follow-up time, in text and in
// JSON.
std::string method_name(uint8_t code) {
    switch (code) {
    case 0:
        return "not reported";
    case 1:
        return "HW Assist";
    case 2:
        return "SW Local";
    case 3:
        return "Control Plane";
    default:
        return "code " + std::to_string(code);
    }
}

// Null marks a figure that could not be worked out, which keeps it apart from a real count of 0.
json count_or_null(const std::optional<uint32_t> &count) { return count ? json(*count) : json(nullptr); }

}  // namespace

std::string stamp_session_lines(const StampSessionFigures &f, const StampExtensionSettings &ext) {
    std::string lines;
    if (f.location) {
        lines += "The reflector sees this sender as " + endpoint_text(f.location->seen_sender) + "\n";
        lines += "The reflector was reached at " + endpoint_text(f.location->seen_reflector) + "\n";
    }
    if (f.clock) {
        const StampTimestampInfo &c = *f.clock;
        lines += "The reflector's clock: " + sync_name(c.sync_src_in) + " in, " + sync_name(c.sync_src_out) +
                 " out; receive time " + method_name(c.timestamp_in) + ", send time " + method_name(c.timestamp_out) +
                 "\n";
    }
    // These values come from the first reply that answered; later changes during the session do
    // not show here.
    if (f.cos) {
        lines += "Class of Service: DSCP " + std::to_string(f.cos->dscp2) + " and ECN " + std::to_string(f.cos->ecn) +
                 " arrived at the reflector; DSCP " + std::to_string(f.cos->dscp1) + " asked back, " +
                 (f.cos->rp == 0 ? "applied" : "not applied") + "\n";
    }
    if (ext.direct) {
        // With fewer than two replies carrying counters the line is left out. Past that, a single
        // unknown figure prints as "?", as in "9 packets sent, 1 lost forward, ? lost backward".
        if (const std::optional<DirectLoss> loss = f.direct_loss()) {
            const auto count = [](const std::optional<uint32_t> &n) {
                return n ? std::to_string(*n) : std::string("?");
            };
            lines += "The reflector's counters: " + count(loss->packets) + " packets sent, " + count(loss->fw_lost) +
                     " lost forward, " + count(loss->sw_lost) + " lost backward\n";
        }
    }
    if (ext.follow_up && f.follow_ups != 0) {
        lines += "Follow-up: " + std::to_string(f.follow_ups) +
                 " replies carried the transmit time of the one before (" + method_name(f.follow_up_method) + ")\n";
    }
    if (f.ssid_mismatches != 0) {
        lines += "The reflector did not return SSID " + std::to_string(ext.ssid) + " in " +
                 std::to_string(f.ssid_mismatches) + " replies\n";
    }
    // Without a reply the statuses still hold their starting value, which says nothing about the
    // reflector.
    if (f.any_reply) {
        for (const StampAskedKind &kind : stamp_asked_kinds()) {
            const StampTlvStatus s = f.status[kind.type];
            if (kind.asked(ext) && s != StampTlvStatus::kAnswered) {
                lines += std::string("Reflector TLV ") + kind.name + ": " + stamp_tlv_status_text(s) + "\n";
            }
        }
    }
    return lines;
}

json stamp_session_members(const StampSessionFigures &f, const StampExtensionSettings &ext) {
    json members = json::object();
    // An SSID alone is enough to go on; stamp_tlvs is then an empty object.
    if (!ext.any_tlv() && ext.ssid == 0) {
        return members;
    }
    json tlvs = json::object();
    for (const StampAskedKind &kind : stamp_asked_kinds()) {
        if (kind.asked(ext)) {
            // The worst status of the session, or null when no reply came, since the stored status
            // would then read as answered.
            tlvs[kind.name] = f.any_reply ? json(stamp_tlv_status_text(f.status[kind.type])) : json();
        }
    }
    members["stamp_tlvs"] = tlvs;
    if (ext.location) {
        members["reflector_sees_sender"] = f.location ? json(endpoint_text(f.location->seen_sender)) : json();
        members["reflector_reached_at"] = f.location ? json(endpoint_text(f.location->seen_reflector)) : json();
    }
    if (ext.timestamp_info) {
        members["reflector_clock"] = f.clock ? json{{"sync_in", sync_name(f.clock->sync_src_in)},
                                                    {"timestamp_in", method_name(f.clock->timestamp_in)},
                                                    {"sync_out", sync_name(f.clock->sync_src_out)},
                                                    {"timestamp_out", method_name(f.clock->timestamp_out)}}
                                             : json();
    }
    if (ext.direct) {
        // A default-constructed json is null and stays so when direct_loss() gives none. Otherwise
        // it becomes an object whose members can each be null on their own.
        json counters;
        if (const std::optional<DirectLoss> loss = f.direct_loss()) {
            counters = {{"packets", count_or_null(loss->packets)},
                        {"fw_lost", count_or_null(loss->fw_lost)},
                        {"sw_lost", count_or_null(loss->sw_lost)}};
        }
        members["reflector_counters"] = counters;
    }
    if (ext.ssid != 0) {
        members["ssid"] = ext.ssid;
        members["ssid_mismatches"] = f.ssid_mismatches;
    }
    return members;
}

json stamp_packet_members(const StampPacketFigures &reply, const StampExtensionSettings &ext) {
    const StampReplyTlvs &r = reply.tlvs;
    // The nested braces build an object with one key. This member is present whatever was asked;
    // the ones below depend on the settings.
    json members = {{"send_time_source", reply.kernel_send_time ? "kernel" : "clock"}};
    if (ext.cos) {
        // The fields count only when the TLV was answered. Otherwise null is written, because a
        // default of 0 would look like a real DSCP or ECN value.
        const bool ok = r.cos == StampTlvStatus::kAnswered;
        members["arrived_dscp"] = ok ? json(r.cos_fields.dscp2) : json();
        members["arrived_ecn"] = ok ? json(r.cos_fields.ecn) : json();
        // An rp of 0 becomes true, and other values become false, matching "applied" and "not
        // applied" in the session lines.
        members["reverse_dscp_applied"] = ok ? json(r.cos_fields.rp == 0) : json();
    }
    if (ext.direct) {
        const bool ok = r.direct == StampTlvStatus::kAnswered;
        members["reflector_rx_count"] = ok ? json(r.counters.r_rxc) : json();
        members["reflector_tx_count"] = ok ? json(r.counters.r_txc) : json();
    }
    if (ext.follow_up) {
        // The same test for a zero time as in StampSessionFigures::add(), so the packets with a
        // follow_up object are the ones the session counts.
        const bool ok = r.follow_up == StampTlvStatus::kAnswered && ntp_units(r.follow_up_time) != 0;
        members["follow_up"] = ok ? json{{"reflector_sequence", r.follow_up_seq},
                                         {"send_time", rfc3339_usec(get_usec(&r.follow_up_time), 6)},
                                         {"method", method_name(r.follow_up_mode)}}
                                  : json();
    }
    return members;
}
