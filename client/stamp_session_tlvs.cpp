/*
 * Gathers what the sends and replies of one session reveal and renders it as text lines and JSON
 * members. stamp_packet_sent records each send in a ring, where stamp_take_send_times later
 * attaches the kernel's times. stamp_reply_matched keeps the latest reply for stamp_packet_members
 * and folds it into the first answers, worst statuses and counters that stamp_session_lines and
 * stamp_session_members report. All of them share g_session, which has no lock, so the calls
 * belong on one thread. stamp_packet_members must run before the next reply is matched, or it
 * describes that later reply.
 */
#include "client/stamp_session_tlvs.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <string>

#include "client/json_report.h"
#include "client/stamp_extensions.h"
#include "client/settings.h"
#include "common/address.h"
#include "common/stamp.h"
#include "common/timestamp.h"
#include "common/tx_timestamps.h"

namespace {

// Ring size, and also the most kernel times taken in one read. Send 64 reuses the slot of send 0,
// so a time has to be taken before the 64th send after its own.
constexpr std::size_t kSentKept = 64;

struct SentPacket {
    // Tells a filled slot from an untouched one, whose id and index of 0 would otherwise pass for
    // packet 0.
    bool used = false;
    uint32_t id = 0;  // OPT_ID number of the send
    // The caller's packet number. Replies are looked up by index, while kernel times arrive by id,
    // so both are kept.
    uint32_t index = 0;
    TWAMPTimestamp t1 = {};
    bool kernel = false;
    TWAMPTimestamp kernel_time = {};
};

struct DirectSample {
    uint32_t s_txc;
    uint32_t r_rxc;
    uint32_t r_txc;
};

struct SessionState {
    int socket = -1;
    bool tx_times = false;
    uint32_t next_id = 0;
    std::array<SentPacket, kSentKept> sent;
    bool any_reply = false;
    StampReplyTlvs last;  // of the latest matched reply
    bool last_kernel_time = false;
    // What does not change per packet: the first answer of each kind.
    std::optional<StampReplyTlvs> location;
    std::optional<StampTimestampInfo> clock;
    // The worst status of each asked kind over the session.
    StampTlvStatus status[9] = {};
    // Loss is worked out from the difference between the first and last samples, so whatever the
    // counters held before the first one drops out.
    std::optional<DirectSample> first_direct;
    DirectSample last_direct = {};
    uint32_t direct_replies = 0;
    uint32_t ssid_mismatches = 0;
};

SessionState g_session;

// Joins seconds and fraction into one host-order 32.32 number, so that times can be compared as
// integers: 1.5 seconds gives 0x180000000.
uint64_t ntp_units(const TWAMPTimestamp &t) {
    return static_cast<uint64_t>(ntohl(t.integer)) << 32 | ntohl(t.fractional);
}

}  // namespace

void stamp_take_send_times() {
    if (!g_session.tx_times) {
        return;
    }
    TxTimestamp times[kSentKept];
    const int got = read_tx_timestamps(g_session.socket, times, static_cast<int>(kSentKept));
    // A count of zero or less leaves the entries as they were.
    for (int i = 0; i < got; ++i) {
        // The slot may have been reused, which is why the id is compared below: a time for send 0
        // that comes after send 64 finds id 64 here and is dropped.
        SentPacket &p = g_session.sent[times[i].id % kSentKept];
        // The kernel's time of a send comes after the clock read that went into it.
        if (p.used && p.id == times[i].id && ntp_units(times[i].time) >= ntp_units(p.t1)) {
            p.kernel = true;
            p.kernel_time = times[i].time;
        }
    }
}

namespace {

// The brackets keep the colons of an IPv6 address apart from the one before the port.
std::string endpoint_text(const sockaddr_storage &sa) {
    char text[kAddressTextLength];
    address_text(sa, text);
    const unsigned port = ntohs(address_port(sa));
    return sa.ss_family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                                    : std::string(text) + ":" + std::to_string(port);
}

// A code without a name still shows as its number: 9 gives "code 9".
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

// This table drives the status tracking, the text lines and the JSON alike. A new kind needs a row
// here, a status field in StampReplyTlvs and a type number that fits SessionState::status.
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

// The comparison is strict, so equal statuses change nothing. The last three ranks are the enum's
// own values (2, 3, 4), so reordering StampTlvStatus would change the result.
bool worse(StampTlvStatus a, StampTlvStatus b) {
    // Answered < not supported < malformed < integrity failed; absent counts as not answered.
    const auto rank = [](StampTlvStatus s) {
        return s == StampTlvStatus::kAnswered ? 0 : s == StampTlvStatus::kAbsent ? 1 : static_cast<int>(s);
    };
    return rank(a) > rank(b);
}

}  // namespace

void stamp_session_start(int socket) {
    // The reset has to come first, as it would wipe the socket and flag set below. It also
    // restarts next_id at 0 and empties the ring, so no entry of an earlier session is left to
    // match an id.
    g_session = SessionState{};
    g_session.socket = socket;
    g_session.tx_times = request_tx_timestamps(socket, true);
    // Starts from the best rank. The default, absent, ranks above answered and would stay even if
    // every reply answered. The array is indexed by TLV type number, so the types in kKinds must
    // stay below 9.
    for (StampTlvStatus &s : g_session.status) {
        s = StampTlvStatus::kAnswered;
    }
}

// Must be called once per send and in send order: the id is counted here, not read back, so a
// missed or extra call would pair later kernel times with the wrong packets.
void stamp_packet_sent(uint32_t index, TWAMPTimestamp t1) {
    const uint32_t id = g_session.next_id++;
    g_session.sent[id % kSentKept] = {true, id, index, t1, false, {}};
}

// Collects the waiting times first, then scans the whole ring, because slots are chosen by id and
// not by index. A packet whose slot was reused gives no time.
std::optional<TWAMPTimestamp> stamp_kernel_send_time(uint32_t index) {
    stamp_take_send_times();
    for (const SentPacket &p : g_session.sent) {
        if (p.used && p.index == index) {
            return p.kernel ? std::optional<TWAMPTimestamp>(p.kernel_time) : std::nullopt;
        }
    }
    return std::nullopt;
}

void stamp_reply_matched(uint32_t index, const uint8_t *reply, std::size_t length) {
    const StampExtensionSettings &ext = settings().stamp_ext;
    g_session.any_reply = true;
    g_session.last_kernel_time = stamp_kernel_send_time(index).has_value();
    uint16_t ssid;
    std::memcpy(&ssid, reply + offsetof(StampReflectorPacket, ssid), sizeof ssid);
    // A configured SSID of 0 means none was asked for, so nothing is compared.
    if (ext.ssid != 0 && ntohs(ssid) != ext.ssid) {
        ++g_session.ssid_mismatches;
    }
    // The reply is in the unauthenticated layout in either mode, so the TLVs start at
    // kStampBaseLength.
    const StampReplyTlvs r = read_stamp_reply_tlvs(reply, length, kStampBaseLength, stamp_sender_key());
    g_session.last = r;
    for (const AskedKind &kind : kKinds) {
        // The status only ever moves to a worse rank: answered, malformed, answered leaves
        // malformed. A reply that lacks an asked kind counts as absent, which also outranks
        // answered.
        if (kind.asked(ext) && worse(r.*kind.status, g_session.status[kind.type])) {
            g_session.status[kind.type] = r.*kind.status;
        }
    }
    // Keeps the whole result, though only its two seen addresses are used later.
    if (r.location == StampTlvStatus::kAnswered && !g_session.location) {
        g_session.location = r;
    }
    if (r.timestamp_info == StampTlvStatus::kAnswered && !g_session.clock) {
        g_session.clock = r.clock;
    }
    if (r.direct == StampTlvStatus::kAnswered) {
        // direct_replies counts the first sample too; stamp_session_members takes that one off
        // again.
        const DirectSample sample = {r.counters.s_txc, r.counters.r_rxc, r.counters.r_txc};
        if (!g_session.first_direct) {
            g_session.first_direct = sample;
        }
        g_session.last_direct = sample;
        ++g_session.direct_replies;
    }
}

// The keys of an asked kind are written for each packet, with null when the latest reply did not
// answer it.
void stamp_packet_members(nlohmann::json *packet) {
    const StampExtensionSettings &ext = settings().stamp_ext;
    const StampReplyTlvs &r = g_session.last;
    (*packet)["send_time_source"] = g_session.last_kernel_time ? "kernel" : "clock";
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
        // A zero timestamp means no send time was given, so even an answered TLV can yield null.
        const bool ok = r.follow_up == StampTlvStatus::kAnswered && ntp_units(r.follow_up_time) != 0;
        (*packet)["follow_up"] =
            ok ? nlohmann::json{{"reflector_sequence", r.follow_up_seq},
                                {"send_time", rfc3339_usec(get_usec(&r.follow_up_time), 6)},
                                {"method", method_name(r.follow_up_mode)}}
               : nlohmann::json();
    }
}

void stamp_session_lines(FILE *text) {
    const StampExtensionSettings &ext = settings().stamp_ext;
    if (g_session.location) {
        fprintf(text, "The reflector sees this sender as %s\n", endpoint_text(g_session.location->seen_sender).c_str());
        fprintf(text, "The reflector was reached at %s\n", endpoint_text(g_session.location->seen_reflector).c_str());
    }
    if (g_session.clock) {
        const StampTimestampInfo &c = *g_session.clock;
        fprintf(text, "The reflector's clock: %s in, %s out; receive time %s, send time %s\n",
                sync_name(c.sync_src_in).c_str(), sync_name(c.sync_src_out).c_str(),
                method_name(c.timestamp_in).c_str(), method_name(c.timestamp_out).c_str());
    }
    if (g_session.ssid_mismatches != 0) {
        fprintf(text, "The reflector did not return SSID %u in %u replies\n", static_cast<unsigned>(ext.ssid),
                g_session.ssid_mismatches);
    }
    if (g_session.any_reply) {
        for (const AskedKind &kind : kKinds) {
            const StampTlvStatus s = g_session.status[kind.type];
            // Lists the asked kinds that fell short in at least one reply, with their worst
            // status, even if later replies answered them.
            if (kind.asked(ext) && s != StampTlvStatus::kAnswered) {
                fprintf(text, "Reflector TLV %s: %s\n", kind.name, stamp_tlv_status_text(s));
            }
        }
    }
}

void stamp_session_members(nlohmann::json *session) {
    const StampExtensionSettings &ext = settings().stamp_ext;
    // With nothing asked for, the session object is left untouched.
    if (!ext.any_tlv() && ext.ssid == 0) {
        return;
    }
    nlohmann::json tlvs = nlohmann::json::object();
    for (const AskedKind &kind : kKinds) {
        if (kind.asked(ext)) {
            // Until a reply comes the status still holds its initial kAnswered, so null is written
            // in its place.
            tlvs[kind.name] = g_session.any_reply ? nlohmann::json(stamp_tlv_status_text(g_session.status[kind.type]))
                                                  : nlohmann::json();
        }
    }
    (*session)["stamp_tlvs"] = tlvs;
    if (ext.location) {
        (*session)["reflector_sees_sender"] =
            g_session.location ? nlohmann::json(endpoint_text(g_session.location->seen_sender)) : nlohmann::json();
        (*session)["reflector_reached_at"] =
            g_session.location ? nlohmann::json(endpoint_text(g_session.location->seen_reflector)) : nlohmann::json();
    }
    if (ext.timestamp_info) {
        (*session)["reflector_clock"] =
            g_session.clock ? nlohmann::json{{"sync_in", sync_name(g_session.clock->sync_src_in)},
                                             {"timestamp_in", method_name(g_session.clock->timestamp_in)},
                                             {"sync_out", sync_name(g_session.clock->sync_src_out)},
                                             {"timestamp_out", method_name(g_session.clock->timestamp_out)}}
                            : nlohmann::json();
    }
    if (ext.direct) {
        // Between the first and the last reply with counters (RFC 8972
        // section 4.5): what left and what arrived, each way, modulo 2^32.
        nlohmann::json counters;
        // A difference needs two samples; with fewer, counters stays null.
        if (g_session.first_direct && g_session.direct_replies >= 2) {
            const DirectSample &a = *g_session.first_direct;
            const DirectSample &b = g_session.last_direct;
            // Unsigned subtraction stays right across a counter wrap: from 4294967290 to 4 gives
            // 10.
            const uint32_t sent = b.s_txc - a.s_txc;
            const uint32_t reflected = b.r_txc - a.r_txc;
            // Say the counters (s_txc, r_rxc, r_txc) go from 10, 10, 10 to 20, 18, 18 over 8
            // replies. Then sent is 10 and 8 arrived, so fw_lost is 2; reflected is 8 and 7
            // replies followed the first, so sw_lost is 1.
            counters = {{"packets", sent},
                        {"fw_lost", sent - (b.r_rxc - a.r_rxc)},
                        {"sw_lost", reflected - (g_session.direct_replies - 1)}};
        }
        (*session)["reflector_counters"] = counters;
    }
    if (ext.ssid != 0) {
        (*session)["ssid"] = ext.ssid;
        (*session)["ssid_mismatches"] = g_session.ssid_mismatches;
    }
}
