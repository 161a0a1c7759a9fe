/*
 * Condenses the TLVs of one STAMP session's replies into session figures. Replies enter through
 * add() in sender order: the status array keeps the worst answer of each asked kind, location,
 * clock and Class of Service keep the first answer, and the Direct Measurement counters keep the
 * first and the last sample. direct_loss() then needs only those two samples and the number of
 * replies that carried counters. The table of asked kinds drives the status update and is shared
 * with callers through stamp_asked_kinds().
 */
#include "client/stamp_figures.h"

namespace {

// Each row ties the setting that asks for a TLV to the reply member holding its status. The type
// also indexes StampSessionFigures::status, so it must not exceed kStampTlvHmac.
const StampAskedKind kKinds[] = {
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
        // Statuses other than these two rank by their enum value, so reordering the enum changes
        // which one counts as worst.
        return s == StampTlvStatus::kAnswered ? 0 : s == StampTlvStatus::kAbsent ? 1 : static_cast<int>(s);
    };
    return rank(a) > rank(b);
}

// A difference of two 32-bit counters modulo 2^32 (RFC 8972 section 4.5:
// they wrap); one that is more than half the range is a counter that went
// back, not forward.
std::optional<uint32_t> advance(uint32_t from, uint32_t to) {
    // Unsigned subtraction carries across the wrap: 4294967290 to 4 gives 10, while 10 to 7 gives
    // 4294967293 and so none.
    const uint32_t step = to - from;
    return step <= UINT32_MAX / 2 ? std::optional<uint32_t>(step) : std::nullopt;
}

std::optional<uint32_t> lost(std::optional<uint32_t> left, std::optional<uint32_t> arrived) {
    if (!left || !arrived || *arrived > *left) {
        return std::nullopt;
    }
    return *left - *arrived;
}

}  // namespace

std::span<const StampAskedKind> stamp_asked_kinds() { return kKinds; }

StampSessionFigures::StampSessionFigures() {
    for (StampTlvStatus &s : status) {
        // Starting at the best rank lets a worse reply replace it. With no reply at all this still
        // reads as answered, so readers must check any_reply first.
        s = StampTlvStatus::kAnswered;
    }
}

void StampSessionFigures::add(const StampPacketFigures &reply, const StampExtensionSettings &ext) {
    const StampReplyTlvs &r = reply.tlvs;
    any_reply = true;
    if (reply.ssid_differs) {
        ++ssid_mismatches;
    }
    for (const StampAskedKind &kind : kKinds) {
        if (kind.asked(ext) && worse(r.*kind.status, status[kind.type])) {
            status[kind.type] = r.*kind.status;
        }
    }
    if (r.location == StampTlvStatus::kAnswered && !location) {
        location = r;
    }
    if (r.timestamp_info == StampTlvStatus::kAnswered && !clock) {
        clock = r.clock;
    }
    if (r.cos == StampTlvStatus::kAnswered && !cos) {
        cos = r.cos_fields;
    }
    // An answered TLV whose time is zero carries no transmit time, so it is not counted.
    const bool follow_up_time = r.follow_up_time.integer != 0 || r.follow_up_time.fractional != 0;
    if (r.follow_up == StampTlvStatus::kAnswered && follow_up_time) {
        ++follow_ups;
        follow_up_method = r.follow_up_mode;
    }
    if (r.direct == StampTlvStatus::kAnswered) {
        const DirectSample sample = {r.counters.s_txc, r.counters.r_rxc, r.counters.r_txc};
        if (!first_direct) {
            first_direct = sample;
        }
        last_direct = sample;
        ++direct_replies;
    }
}

std::optional<DirectLoss> StampSessionFigures::direct_loss() const {
    if (!first_direct || direct_replies < 2) {
        return std::nullopt;
    }
    const DirectSample &a = *first_direct;
    const DirectSample &b = last_direct;
    const std::optional<uint32_t> sent = advance(a.s_txc, b.s_txc);
    const std::optional<uint32_t> reflected = advance(a.r_txc, b.r_txc);
    // The replies that came back between the two, the last one included.
    const std::optional<uint32_t> replies = direct_replies - 1;
    // Example: the sender's count advances by 9, the reflector's receive and transmit counts by 8,
    // and 8 replies carried counters. Forward loss is 9 - 8 = 1; 7 replies followed the first, so
    // backward loss is 8 - 7 = 1.
    DirectLoss loss;
    loss.packets = sent;
    loss.fw_lost = lost(sent, advance(a.r_rxc, b.r_rxc));
    loss.sw_lost = lost(reflected, replies);
    return loss;
}
