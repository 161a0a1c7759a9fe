// The STAMP reply step against the RFC 8762 test vectors: base replies,
// TWAMP-Light requests, verbatim copies of octets 44 and beyond, and what is
// dropped before a session number is used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "server/stamp_reply.h"
#include "tests/common/hex_octets.h"

namespace {

// V1: a sender packet, sequence number 7, T1 = 2024-01-01 00:00:00.5 UTC.
const std::vector<uint8_t> kV1 = hex_octets(
    "00 00 00 07 e9 3c 7f 00 80 00 00 00 96 01 00 00"
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    "00 00 00 00 00 00 00 00 00 00 00 00");
// V2: a stateful reflector's first reply to V1 (T2, T3, error estimate 9403, TTL 64).
const std::vector<uint8_t> kV2 = hex_octets(
    "00 00 00 00 e9 3c 7f 00 80 11 00 00 94 03 00 00"
    "e9 3c 7f 00 80 10 00 00 00 00 00 07 e9 3c 7f 00"
    "80 00 00 00 96 01 00 00 40 00 00 00");

TWAMPTimestamp ntp(uint32_t seconds, uint32_t fraction) { return {htonl(seconds), htonl(fraction)}; }

const TWAMPTimestamp kT2 = ntp(0xe93c7f00, 0x80100000);
const TWAMPTimestamp kT3 = ntp(0xe93c7f00, 0x80110000);
constexpr uint16_t kReflectorEstimate = 0x9403;

std::vector<uint8_t> reply_to(const std::vector<uint8_t> &request, uint32_t number) {
    StampReply reply;
    std::memset(reply.octets, 0xEE, sizeof reply.octets);  // stale octets must not leak into the reply
    EXPECT_EQ(classify_stamp_request(request.size(), 0), StampVerdict::kAnswer);
    const std::size_t length =
        build_stamp_reply(request.data(), request.size(), {number, kT2, kReflectorEstimate, 64}, &reply);
    set_stamp_send_time(&reply, kT3);
    return std::vector<uint8_t>(reply.octets, reply.octets + length);
}

TEST(StampReply, StatefulAndStatelessRepliesToV1AreV2AndV3) {
    EXPECT_EQ(reply_to(kV1, 0), kV2);
    std::vector<uint8_t> v3 = kV2;
    v3[3] = 7;  // stateless: the request's own number
    EXPECT_EQ(reply_to(kV1, stamp_request_seq(kV1.data())), v3);
}

TEST(StampReply, TwampLightRequestsGetTheBaseReply) {
    // V4: the 14-octet TWAMP-Light form of V1 gets exactly V2.
    const std::vector<uint8_t> v4(kV1.begin(), kV1.begin() + 14);
    EXPECT_EQ(reply_to(v4, 0), kV2);
    // An RFC 6038 41-octet request with non-zero padding: 44 octets back, the
    // padding not copied (octets 14-15 and 38-43 stay zero).
    std::vector<uint8_t> symmetric = kV1;
    symmetric.resize(41);
    std::fill(symmetric.begin() + 14, symmetric.end(), 0xA5);
    const std::vector<uint8_t> reply = reply_to(symmetric, 0);
    ASSERT_EQ(reply.size(), 44u);
    EXPECT_EQ(reply, kV2);
}

TEST(StampReply, OctetsFrom44OnAreCopiedVerbatim) {
    // V5: SSID 0x1234 and an 8-octet Extra Padding TLV; the base reply
    // copies the SSID (RFC 8972 section 3) and the TLV untouched (U still
    // set: the TLVs are answered afterwards, by answer_stamp_tlvs).
    std::vector<uint8_t> v5 = kV1;
    v5[14] = 0x12;
    v5[15] = 0x34;
    const std::vector<uint8_t> tlv = hex_octets("80 01 00 08 00 00 00 00 00 00 00 00");
    v5.insert(v5.end(), tlv.begin(), tlv.end());
    std::vector<uint8_t> expected = kV2;
    expected[14] = 0x12;
    expected[15] = 0x34;
    expected.insert(expected.end(), tlv.begin(), tlv.end());
    EXPECT_EQ(reply_to(v5, 0), expected);

    // 1472 octets of pattern: the same length back, the SSID and octets 44
    // on as sent, the base's MBZ octets zero whatever the request held there.
    std::vector<uint8_t> longest(1472);
    for (std::size_t i = 0; i < longest.size(); ++i) {
        longest[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const std::vector<uint8_t> reply = reply_to(longest, 5);
    ASSERT_EQ(reply.size(), 1472u);
    EXPECT_TRUE(std::equal(reply.begin() + 44, reply.end(), longest.begin() + 44));
    EXPECT_TRUE(std::equal(reply.begin() + 24, reply.begin() + 38, longest.begin()));  // seq, time, estimate copied
    EXPECT_TRUE(std::equal(reply.begin() + 14, reply.begin() + 16, longest.begin() + 14));
    for (std::size_t zero : {38, 39, 41, 42, 43}) {
        EXPECT_EQ(reply[zero], 0) << "octet " << zero;
    }
    EXPECT_EQ(reply[40], 64);
}

TEST(StampReply, ShortCutAndOversizedDatagramsAreNotAnswered) {
    struct Case {
        std::size_t length;
        int flags;
        StampVerdict verdict;
    };
    const Case cases[] = {
        {0, 0, StampVerdict::kTooShort},     {13, 0, StampVerdict::kTooShort},
        {14, 0, StampVerdict::kAnswer},      {1472, 0, StampVerdict::kAnswer},
        {1472, MSG_TRUNC, StampVerdict::kTruncated}, {1473, 0, StampVerdict::kTruncated},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(classify_stamp_request(c.length, c.flags), c.verdict);
    }
    // The build refuses the same lengths on its own: nothing is written.
    StampReply reply;
    std::memset(reply.octets, 0xEE, sizeof reply.octets);
    EXPECT_EQ(build_stamp_reply(kV1.data(), 13, {0, kT2, kReflectorEstimate, 64}, &reply), 0u);
    EXPECT_EQ(reply.octets[0], 0xEE);
}

}  // namespace
