// The STAMP sender: its packets (RFC 8762 vector V1, the Extra Padding TLV),
// the delays read from NTP and PTP replies, and when the loss split by
// direction is known.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <vector>

#include "client/sender.h"
#include "common/sender/stamp_delays.h"
#include "common/measure/stamp_split.h"
#include "common/sender/packet_codec.h"
#include "common/stamp.h"
#include "common/stamp_length.h"
#include "tests/common/hex_octets.h"

namespace {

TWAMPTimestamp stamp(uint32_t seconds, uint32_t fraction) { return {htonl(seconds), htonl(fraction)}; }

const TWAMPTimestamp kT1 = stamp(0xe93c7f00, 0x80000000);

TEST(StampPacket, LengthsAndPadding) {
    struct Case {
        long length;
        bool valid;
    };
    const Case cases[] = {{43, false}, {44, true}, {45, false}, {47, false}, {48, true}, {1472, true}, {1473, false},
                          {0, false},  {-1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(stamp_length_refusal(c.length) == nullptr, c.valid);
    }

    // V1: sequence number 7, T1, error estimate 9601, all else zero.
    const auto built = [](std::size_t length, bool zero_padding = true, uint32_t sequence = 7) {
        PacketFormat format;
        format.protocol = Protocol::kStamp;
        format.length = length;
        format.stamp.zero_padding = zero_padding;
        PacketCodec codec(format, nullptr, nullptr);
        EXPECT_TRUE(codec.build(sequence, 0x9601) && codec.stamp(kT1));
        return std::vector<uint8_t>(codec.packet().begin(), codec.packet().end());
    };
    EXPECT_EQ(built(44),
              hex_octets("00 00 00 07 e9 3c 7f 00 80 00 00 00 96 01 00 00"
                         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                         "00 00 00 00 00 00 00 00 00 00 00 00"));
    for (std::size_t length : {48u, 56u, 1472u}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> packet = built(length);
        ASSERT_EQ(packet.size(), length);
        const uint16_t value_length = static_cast<uint16_t>(length - 48);
        EXPECT_EQ(packet[44], 0x80);  // U set, M and I clear
        EXPECT_EQ(packet[45], 1);     // Extra Padding
        EXPECT_EQ(packet[46], value_length >> 8);
        EXPECT_EQ(packet[47], value_length & 0xFF);
        for (std::size_t i = 48; i < length; ++i) {
            ASSERT_EQ(packet[i], 0) << "octet " << i;
        }
    }
    // By default the padding is pseudo-random (RFC 8972 section 4.1): the
    // same TLV header, then octets of every value, another run in each packet.
    const std::vector<uint8_t> first = built(1472, false, 7);
    const std::vector<uint8_t> second = built(1472, false, 8);
    const std::vector<uint8_t> zeros = built(1472);
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 48),
              std::vector<uint8_t>(zeros.begin(), zeros.begin() + 48));
    bool seen[256] = {};
    int zero_runs = 0;
    for (std::size_t i = 48; i < first.size(); ++i) {
        seen[first[i]] = true;
        zero_runs += i + 4 <= first.size() && first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 0 &&
                     first[i + 3] == 0;
    }
    EXPECT_GE(std::count(std::begin(seen), std::end(seen), true), 240);  // of 256, in 1424 octets
    EXPECT_EQ(zero_runs, 0);
    EXPECT_NE(std::vector<uint8_t>(first.begin() + 48, first.end()),
              std::vector<uint8_t>(second.begin() + 48, second.end()));
}

ReflectorUPacket reply_with(uint16_t error_estimate, TWAMPTimestamp t2, TWAMPTimestamp t3) {
    ReflectorUPacket reply = {};
    reply.error_estimate = htons(error_estimate);
    reply.receive_time = t2;
    reply.time = t3;
    reply.sender_time = kT1;
    return reply;
}

TEST(StampReplyDelays, NtpAndPtpReflectors) {
    // V1/V2 with T4 = T1 + 0x00300000 units: the round trip is 0x002F0000
    // units of 2^-32 s, 717.163 us.
    const TWAMPTimestamp t4 = stamp(0xe93c7f00, 0x80300000);
    const StampReplyDelays ntp =
        stamp_reply_delays(reply_with(0x9403, stamp(0xe93c7f00, 0x80100000), stamp(0xe93c7f00, 0x80110000)), t4);
    EXPECT_EQ(ntp.rtt_nsec, 717163);
    EXPECT_EQ(ntp.holding_nsec, 15258);  // 2^-16 s
    ASSERT_TRUE(ntp.one_way_known);
    EXPECT_EQ(ntp.forward_nsec, 244140);  // 2^-12 s
    EXPECT_EQ(ntp.backward_nsec, 473022);  // 0x001F0000 units

    // V8: the same instants in PTP format (1970 TAI, TAI-UTC 37 s), Z set:
    // holding 250 us across a second boundary; the round trip uses only it.
    const StampReplyDelays ptp = stamp_reply_delays(
        reply_with(0xd601, stamp(0x659200a5, 999900000), stamp(0x659200a6, 150000)), t4);
    EXPECT_EQ(ptp.holding_nsec, 250000);
    EXPECT_EQ(ptp.rtt_nsec, 732421 - 250000);  // T4 - T1 = 0x00300000 units
    EXPECT_FALSE(ptp.one_way_known);

    // A reflector stamping before the sender's time (clocks apart) gives a
    // negative one-way delay, not a huge one.
    const StampReplyDelays early =
        stamp_reply_delays(reply_with(0x8001, stamp(0xe93c7eff, 0x80000000), stamp(0xe93c7eff, 0x80000000)), t4);
    EXPECT_EQ(early.forward_nsec, -1000000000);
}

TEST(StampReplyDelays, InMicrosecondsTheWholeRoundTripAsTheSessionLoopRecordsIt) {
    const TWAMPTimestamp t4 = stamp(0xe93c7f00, 0x80300000);  // T1 + 732.42 us
    const PacketDelays ntp = stamp_packet_delays(
        reply_with(0x9403, stamp(0xe93c7f00, 0x80100000), stamp(0xe93c7f00, 0x80110000)), t4);
    EXPECT_TRUE(ntp.one_way_known);
    EXPECT_EQ(ntp.rtt_usec, 732u);  // T4 - T1, the holding time included
    EXPECT_EQ(ntp.intd_usec, 15);
    EXPECT_EQ(ntp.fwd_usec, 244);
    EXPECT_EQ(ntp.swd_usec, 473);
    EXPECT_EQ(network_rtt_usec(ntp), 717);

    const PacketDelays ptp = stamp_packet_delays(
        reply_with(0xd601, stamp(0x659200a5, 999900000), stamp(0x659200a6, 150000)), t4);
    EXPECT_FALSE(ptp.one_way_known);
    EXPECT_EQ(ptp.rtt_usec, 732u);
    EXPECT_EQ(ptp.intd_usec, 250);
    EXPECT_EQ(network_rtt_usec(ptp), 482);
}

TEST(StampReplyMatching, TwampLightRepliesOf41OctetsCount) {
    sockaddr_storage server = {};
    auto &in = reinterpret_cast<sockaddr_in &>(server);
    in.sin_family = AF_INET;
    in.sin_port = htons(862);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(datagram_refusal(41, server, server, 862), std::nullopt);
    EXPECT_EQ(datagram_refusal(44, server, server, 862), std::nullopt);
    EXPECT_EQ(datagram_refusal(40, server, server, 862), DiscardReason::kShort);
    EXPECT_EQ(datagram_refusal(44, server, server, 863), DiscardReason::kWrongSource);
    sockaddr_storage other = server;
    reinterpret_cast<sockaddr_in &>(other).sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    EXPECT_EQ(datagram_refusal(44, other, server, 862), DiscardReason::kWrongSource);
}

TEST(StampDirectionSplit, KnownOnlyWithACountingReflector) {
    struct Reply {
        uint32_t sender;
        uint32_t reflector;
    };
    struct Case {
        const char *name;
        std::vector<Reply> replies;
        uint32_t lost;
        bool known;
    };
    const Case cases[] = {
        {"stateless, a loss", {{0, 0}, {1, 1}, {3, 3}}, 1, false},
        {"stateless, no loss: both 0", {{0, 0}, {1, 1}, {2, 2}}, 0, true},
        {"stateful, a forward loss", {{0, 0}, {1, 1}, {3, 2}}, 1, true},
        {"stateful, only backward losses: looks stateless", {{0, 0}, {2, 2}}, 1, false},
        {"stateful, numbers restart", {{0, 0}, {1, 1}, {3, 2}, {5, 0}, {6, 1}}, 2, false},
        {"number does not move on", {{0, 0}, {2, 1}, {3, 1}}, 1, false},
        {"stateful across the 32-bit wrap", {{5, 0xFFFFFFFE}, {6, 0xFFFFFFFF}, {8, 0}}, 1, true},
        {"nothing matched", {}, 5, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StampDirectionSplit split;
        for (const Reply &r : c.replies) {
            split.add_reply(r.sender, r.reflector);
        }
        EXPECT_EQ(split.known(c.lost), c.known);
    }
}

}  // namespace

namespace {

// Loss each way by a reflector's Direct Measurement counters (RFC 8972
// section 4.5): never a wrapped count; none where the counts cannot be right.
TEST(StampFigures, DirectMeasurementLossNeverWraps) {
    const struct {
        const char *name;
        std::vector<DirectSample> replies;  // S_TxC, R_RxC, R_TxC of each reply, in order
        std::optional<uint32_t> packets, fw_lost, sw_lost;
    } rows[] = {
        {"counting, one reply lost", {{1, 1, 1}, {2, 2, 2}, {4, 4, 4}}, 3, 0, 1},
        {"one lost forward", {{1, 1, 1}, {3, 2, 2}}, 2, 1, 0},
        {"counters that do not move", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 0, std::nullopt},
        {"counters going back", {{9, 9, 9}, {2, 2, 2}}, std::nullopt, std::nullopt, std::nullopt},
        {"across the 32-bit wrap", {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {1, 1, 1}}, 2, 0, 1},
    };
    StampExtensionSettings ext;
    ext.direct = true;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        StampSessionFigures figures;
        for (const DirectSample &sample : row.replies) {
            StampPacketFigures reply;
            reply.tlvs.direct = StampTlvStatus::kAnswered;
            reply.tlvs.counters.s_txc = sample.s_txc;
            reply.tlvs.counters.r_rxc = sample.r_rxc;
            reply.tlvs.counters.r_txc = sample.r_txc;
            figures.add(reply, ext);
        }
        const std::optional<DirectLoss> loss = figures.direct_loss();
        ASSERT_TRUE(loss.has_value());
        EXPECT_EQ(loss->packets, row.packets);
        EXPECT_EQ(loss->fw_lost, row.fw_lost);
        EXPECT_EQ(loss->sw_lost, row.sw_lost);
    }
    EXPECT_FALSE(StampSessionFigures().direct_loss().has_value());  // before two replies with counters
}

}  // namespace
