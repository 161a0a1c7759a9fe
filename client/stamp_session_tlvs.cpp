#include "client/stamp_session_tlvs.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <string>

#include "client/json_report.h"
#include "common/address.h"
#include "common/stamp_tlv.h"
#include "common/timestamp.h"

namespace {

std::string endpoint_text(const sockaddr_storage &sa) {
    char text[kAddressTextLength];
    address_text(sa, text);
    const unsigned port = ntohs(address_port(sa));
    return sa.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                    : std::string(text) + ":" + std::to_string(port);
}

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

// RFC 8972 section 5.1 type numbers: the kinds this sender asks for.
struct AskedKind {
    uint8_t type;
    const char *name;
    bool (*asked)(const StampExtensionSettings &);
    StampTlvStatus StampReplyTlvs::*status;
};

const AskedKind kKinds[] = {
    {kStampTlvLocation, "location", [](const StampExtensionSettings &e) { return e.location; },
     &StampReplyTlvs::location},
    {kStampTlvTimestampInfo, "timestamp-info", [](const StampExtensionSettings &e) { return e.timestamp_info; },
     &StampReplyTlvs::timestamp_info},
    {kStampTlvClassOfService, "cos", [](const StampExtensionSettings &e) { return e.cos.has_value(); },
     &StampReplyTlvs::cos},
    {kStampTlvDirectMeasurement, "direct", [](const StampExtensionSettings &e) { return e.direct; },
     &StampReplyTlvs::direct},
    {kStampTlvFollowUp, "follow-up", [](const StampExtensionSettings &e) { return e.follow_up; },
     &StampReplyTlvs::follow_up},
};

bool worse(StampTlvStatus a, StampTlvStatus b) {
    // Answered < not supported < malformed < integrity failed; absent counts as not answered.
    const auto rank = [](StampTlvStatus s) {
        return s == StampTlvStatus::kAnswered ? 0 : s == StampTlvStatus::kAbsent ? 1 : static_cast<int>(s);
    };
    return rank(a) > rank(b);
}

}  // namespace

StampSessionTlvs::StampSessionTlvs(const StampExtensionSettings &ext) : ext_(ext) {
    for (StampTlvStatus &status : status_) {
        status = StampTlvStatus::kAnswered;
    }
}

void StampSessionTlvs::reply_matched(const MatchedReply &reply) {
    const StampExtensionSettings &ext = ext_;
    any_reply_ = true;
    last_kernel_time_ = reply.kernel_send_time;
    if (ext.ssid != 0 && reply.ssid != ext.ssid) {
        ++ssid_mismatches_;
    }
    const StampReplyTlvs &r = reply.tlvs;
    last_ = r;
    for (const AskedKind &kind : kKinds) {
        if (kind.asked(ext) && worse(r.*kind.status, status_[kind.type])) {
            status_[kind.type] = r.*kind.status;
        }
    }
    if (r.location == StampTlvStatus::kAnswered && !location_) {
        location_ = r;
    }
    if (r.timestamp_info == StampTlvStatus::kAnswered && !clock_) {
        clock_ = r.clock;
    }
    if (r.direct == StampTlvStatus::kAnswered) {
        const DirectSample sample = {r.counters.s_txc, r.counters.r_rxc, r.counters.r_txc};
        if (!first_direct_) {
            first_direct_ = sample;
        }
        last_direct_ = sample;
        ++direct_replies_;
    }
}

void StampSessionTlvs::packet_members(nlohmann::json *packet) const {
    const StampExtensionSettings &ext = ext_;
    const StampReplyTlvs &r = last_;
    (*packet)["send_time_source"] = last_kernel_time_ ? "kernel" : "clock";
    if (ext.cos) {
        const bool ok = r.cos == StampTlvStatus::kAnswered;
        (*packet)["arrived_dscp"] = ok ? nlohmann::json(r.cos_fields.dscp2) : nlohmann::json();
        (*packet)["arrived_ecn"] = ok ? nlohmann::json(r.cos_fields.ecn) : nlohmann::json();
        (*packet)["reverse_dscp_applied"] = ok ? nlohmann::json(r.cos_fields.rp == 0) : nlohmann::json();
    }
    if (ext.direct) {
        const bool ok = r.direct == StampTlvStatus::kAnswered;
        (*packet)["reflector_rx_count"] = ok ? nlohmann::json(r.counters.r_rxc) : nlohmann::json();
        (*packet)["reflector_tx_count"] = ok ? nlohmann::json(r.counters.r_txc) : nlohmann::json();
    }
    if (ext.follow_up) {
        const bool ok = r.follow_up == StampTlvStatus::kAnswered && ntp_units(r.follow_up_time) != 0;
        (*packet)["follow_up"] =
            ok ? nlohmann::json{{"reflector_sequence", r.follow_up_seq},
                                {"send_time", rfc3339_usec(get_usec(&r.follow_up_time), 6)},
                                {"method", method_name(r.follow_up_mode)}}
               : nlohmann::json();
    }
}

void StampSessionTlvs::session_lines(FILE *text) const {
    const StampExtensionSettings &ext = ext_;
    if (location_) {
        fprintf(text, "The reflector sees this sender as %s\n", endpoint_text(location_->seen_sender).c_str());
        fprintf(text, "The reflector was reached at %s\n", endpoint_text(location_->seen_reflector).c_str());
    }
    if (clock_) {
        const StampTimestampInfo &c = *clock_;
        fprintf(text, "The reflector's clock: %s in, %s out; receive time %s, send time %s\n",
                sync_name(c.sync_src_in).c_str(), sync_name(c.sync_src_out).c_str(),
                method_name(c.timestamp_in).c_str(), method_name(c.timestamp_out).c_str());
    }
    if (ssid_mismatches_ != 0) {
        fprintf(text, "The reflector did not return SSID %u in %u replies\n", static_cast<unsigned>(ext.ssid),
                ssid_mismatches_);
    }
    if (any_reply_) {
        for (const AskedKind &kind : kKinds) {
            const StampTlvStatus s = status_[kind.type];
            if (kind.asked(ext) && s != StampTlvStatus::kAnswered) {
                fprintf(text, "Reflector TLV %s: %s\n", kind.name, stamp_tlv_status_text(s));
            }
        }
    }
}

void StampSessionTlvs::session_members(nlohmann::json *session) const {
    const StampExtensionSettings &ext = ext_;
    if (!ext.any_tlv() && ext.ssid == 0) {
        return;
    }
    nlohmann::json tlvs = nlohmann::json::object();
    for (const AskedKind &kind : kKinds) {
        if (kind.asked(ext)) {
            tlvs[kind.name] = any_reply_ ? nlohmann::json(stamp_tlv_status_text(status_[kind.type]))
                                                  : nlohmann::json();
        }
    }
    (*session)["stamp_tlvs"] = tlvs;
    if (ext.location) {
        (*session)["reflector_sees_sender"] =
            location_ ? nlohmann::json(endpoint_text(location_->seen_sender)) : nlohmann::json();
        (*session)["reflector_reached_at"] =
            location_ ? nlohmann::json(endpoint_text(location_->seen_reflector)) : nlohmann::json();
    }
    if (ext.timestamp_info) {
        (*session)["reflector_clock"] =
            clock_ ? nlohmann::json{{"sync_in", sync_name(clock_->sync_src_in)},
                                             {"timestamp_in", method_name(clock_->timestamp_in)},
                                             {"sync_out", sync_name(clock_->sync_src_out)},
                                             {"timestamp_out", method_name(clock_->timestamp_out)}}
                            : nlohmann::json();
    }
    if (ext.direct) {
        // Between the first and the last reply with counters (RFC 8972
        // section 4.5): what left and what arrived, each way, modulo 2^32.
        nlohmann::json counters;
        if (first_direct_ && direct_replies_ >= 2) {
            const DirectSample &a = *first_direct_;
            const DirectSample &b = last_direct_;
            const uint32_t sent = b.s_txc - a.s_txc;
            const uint32_t reflected = b.r_txc - a.r_txc;
            counters = {{"packets", sent},
                        {"fw_lost", sent - (b.r_rxc - a.r_rxc)},
                        {"sw_lost", reflected - (direct_replies_ - 1)}};
        }
        (*session)["reflector_counters"] = counters;
    }
    if (ext.ssid != 0) {
        (*session)["ssid"] = ext.ssid;
        (*session)["ssid_mismatches"] = ssid_mismatches_;
    }
}
