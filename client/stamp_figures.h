// What the replies of one STAMP session said beyond the base figures: each
// matched reply's TLVs (RFC 8972), and the session's figures gathered from
// them in sender order. Pure: the STAMP layer reads the replies, the
// session record keeps the figures, and the reports format them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/sender/stamp_reply_tlvs.h"
#include "common/sender/stamp_request.h"
#include "common/stamp_tlv.h"

// One matched reply.
struct StampPacketFigures {
    bool kernel_send_time = false;  // its T1 for the figures is the kernel's transmit time
    bool ssid_differs = false;      // an SSID was sent and the reply carries another
    StampReplyTlvs tlvs;
};

// RFC 8972 section 5.1 type numbers: the kinds this sender asks for.
struct StampAskedKind {
    uint8_t type;
    const char *name;  // as --stamp-tlv and the reports name it
    bool (*asked)(const StampExtensionSettings &);
    StampTlvStatus StampReplyTlvs::*status;
};
std::span<const StampAskedKind> stamp_asked_kinds();

// The Direct Measurement counters of one reply (RFC 8972 section 4.5), host order.
struct DirectSample {
    uint32_t s_txc = 0;
    uint32_t r_rxc = 0;
    uint32_t r_txc = 0;
};

// Loss each way by the reflector's counters between the first and the last
// reply that carried them: what left and what arrived, each way. A figure is
// none where the counts cannot be right: a counter that went back, or more
// arrived than left.
struct DirectLoss {
    std::optional<uint32_t> packets;  // the sender's transmit count between the two replies
    std::optional<uint32_t> fw_lost;
    std::optional<uint32_t> sw_lost;
};

struct StampSessionFigures {
    bool any_reply = false;
    // What does not change per packet: the first answer of each kind.
    std::optional<StampReplyTlvs> location;
    std::optional<StampTimestampInfo> clock;
    // The worst status of each asked kind over the session, by type number.
    StampTlvStatus status[kStampTlvHmac + 1] = {};
    std::optional<DirectSample> first_direct;
    DirectSample last_direct;
    uint32_t direct_replies = 0;
    uint32_t ssid_mismatches = 0;
    std::optional<StampCosFields> cos;  // of the first reply that answered it
    uint32_t follow_ups = 0;            // replies that carried a previous reply's transmit time
    uint8_t follow_up_method = 0;       // the latest one's timestamping method

    StampSessionFigures();

    // One matched reply, in sender order; `ext` says which kinds were asked.
    void add(const StampPacketFigures &reply, const StampExtensionSettings &ext);

    // None before two replies with counters.
    std::optional<DirectLoss> direct_loss() const;
};
