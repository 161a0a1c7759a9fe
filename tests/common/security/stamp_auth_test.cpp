// HMAC-SHA-256-128 and the authenticated STAMP packets: the RFC 4868 section
// 2.7.2.1 vectors, then the sealed request and reply of authenticated STAMP
// test vectors (key K of AUTH256-4).
#include "common/security/stamp_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/hex_octets.h"

namespace {

using Octets = std::vector<uint8_t>;

const Octets kKey = hex_octets("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");

HmacSha256 keyed(const Octets &key) {
    HmacSha256 mac;
    EXPECT_TRUE(mac.set_key(key));
    return mac;
}

TEST(StampHmac, LeftmostSixteenOctetsOfHmacSha256) {
    struct Row {
        Octets key;
        Octets first;
        Octets second;
        const char *mac;
    };
    const std::string hi = "Hi There";
    const Row rows[] = {
        {Octets(32, 0x0b), Octets(hi.begin(), hi.end()), {}, "198a607eb44bfbc69903a0f1cf2bbdc5"},  // AUTH256-1
        {kKey, Octets(50, 0xcd), {}, "372efcf9b40b35c2115b1346903d2ef4"},                         // AUTH256-4
        {kKey, Octets(20, 0xcd), Octets(30, 0xcd), "372efcf9b40b35c2115b1346903d2ef4"},          // split input
        // The HMAC TLV text of a request: Sequence Number 8, then a CoS TLV.
        {kKey, hex_octets("00000008"), hex_octets("80040004 b8000000"), "73fffbb0e132d8feda8722e8f7b8bf92"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mac);
        const HmacSha256 mac = keyed(row.key);
        uint8_t out[kStampHmacLength];
        ASSERT_TRUE(mac.compute(row.first, row.second, out));
        EXPECT_EQ(Octets(out, out + sizeof out), hex_octets(row.mac));
        // The context is ready again for the same input.
        EXPECT_TRUE(mac.verify(row.first, row.second, std::span<const uint8_t, kStampHmacLength>(out)));
        out[15] ^= 1;
        EXPECT_FALSE(mac.verify(row.first, row.second, std::span<const uint8_t, kStampHmacLength>(out)));
    }
    HmacSha256 none;
    uint8_t out[kStampHmacLength];
    EXPECT_FALSE(none.compute({}, {}, out));
    EXPECT_FALSE(none.set_key({}));
}

// Authenticated request (Sequence Number 7, SSID 1234) and the first reply
// to it, octets 0-95 then the HMAC of those octets.
const Octets kRequest = hex_octets(
    "00000007 00000000 00000000 00000000 e93c7f00 80000000 96011234 00000000" + std::string(128, '0') +
    "27747fe13f4759b97d7270b6ed23a009");
const Octets kReply = hex_octets(
    "00000000 00000000 00000000 00000000 e93c7f00 80110000 94031234 00000000"
    "e93c7f00 80100000 00000000 00000000 00000007 00000000 00000000 00000000"
    "e93c7f00 80000000 96010000 00000000 40000000 00000000 00000000 00000000"
    "518b0d65c88dd788d87601d8c6933564");

TEST(StampAuthPacket, SealsAndVerifiesTheVectors) {
    const HmacSha256 mac = keyed(kKey);
    for (const Octets *vector : {&kRequest, &kReply}) {
        ASSERT_EQ(vector->size(), kStampAuthBaseLength);
        Octets packet = *vector;
        std::fill(packet.begin() + kStampAuthCovered, packet.end(), uint8_t{0});
        ASSERT_TRUE(seal_stamp_packet(mac, packet.data()));
        EXPECT_EQ(packet, *vector);
        EXPECT_TRUE(stamp_packet_verifies(mac, packet.data()));
    }
    // Any flipped bit of the 112 octets fails (a few positions: covered octets, the MAC).
    for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{27}, std::size_t{95}, std::size_t{96},
                           std::size_t{111}}) {
        Octets packet = kRequest;
        packet[at] ^= 0x01;
        EXPECT_FALSE(stamp_packet_verifies(mac, packet.data())) << "octet " << at;
    }
    // Another key does not verify.
    EXPECT_FALSE(stamp_packet_verifies(keyed(Octets(32, 0x0b)), kRequest.data()));
}

}  // namespace
