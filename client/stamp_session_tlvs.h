// One STAMP session's extensions as the client sees them: what the replies'
// TLVs said, per packet (JSON packet members) and per session (the -v lines,
// JSON session members, the loss each way from the reflector's Direct
// Measurement counters). One object per session, made at its start.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "client/sender.h"
#include "common/sender/stamp_reply_tlvs.h"
#include "common/sender/stamp_request.h"

class StampSessionTlvs {
public:
    // `ext`: what the session asks for; it outlives the object.
    explicit StampSessionTlvs(const StampExtensionSettings &ext);

    // A matched reply, in sender order as its outcome is applied.
    void reply_matched(const MatchedReply &reply);

    // The members of the latest matched reply for its JSON packet object.
    void packet_members(nlohmann::json *packet) const;

    // The session's -v lines (what does not change per packet, and the TLVs
    // returned as not supported or malformed) on `text`.
    void session_lines(FILE *text) const;

    // The session's JSON members.
    void session_members(nlohmann::json *session) const;

private:
    struct DirectSample {
        uint32_t s_txc;
        uint32_t r_rxc;
        uint32_t r_txc;
    };

    const StampExtensionSettings &ext_;
    bool any_reply_ = false;
    StampReplyTlvs last_;  // of the latest matched reply
    bool last_kernel_time_ = false;
    // What does not change per packet: the first answer of each kind.
    std::optional<StampReplyTlvs> location_;
    std::optional<StampTimestampInfo> clock_;
    // The worst status of each asked kind over the session, by TLV type.
    StampTlvStatus status_[9] = {};
    std::optional<DirectSample> first_direct_;
    DirectSample last_direct_ = {};
    uint32_t direct_replies_ = 0;
    uint32_t ssid_mismatches_ = 0;
};
