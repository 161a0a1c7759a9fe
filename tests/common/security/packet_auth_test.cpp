/*
 * Checks the protection of test packets against known vectors: keys derived from a session's SID,
 * sealing and opening in place, refusal of altered or short packets, and the header layout by
 * mode. kPackets pairs each plain header with its form on the wire, and seal_packet and
 * open_packet choose the sender or reflector function by row. A TestSessionCipher needs init with
 * the SID and the session keys before it can open protected packets; after that it serves one
 * packet after another.
 */
#include "common/security/packet_auth.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/security/vectors.h"

namespace {

// A view of kSid's first 16 octets, not a copy; the fixed extent needs the vector to hold at least
// that many.
std::span<const uint8_t, 16> sid() { return std::span<const uint8_t, 16>(vectors::kSid.data(), 16); }

TEST(TestSessionKeys, DerivedFromTheSid) {
    TestKeys keys;
    ASSERT_TRUE(derive_test_keys(sid(), vectors::session_keys(), &keys));
    EXPECT_EQ(to_hex(keys.aes.span()), to_hex(vectors::kTestAesKey));
    EXPECT_EQ(to_hex(keys.hmac.span()), to_hex(vectors::kTestHmacKey));
}

struct PacketRow {
    const char *name;
    uint32_t mode;
    bool reflector;
    const std::vector<uint8_t> *plain;  // header before the HMAC field
    const std::vector<uint8_t> *wire;   // header as sent, HMAC included
    std::size_t padding;
};

// The rows hold addresses, so building this table does not read the vectors, whatever order the
// globals are initialized in.
const PacketRow kPackets[] = {
    {"sender mode 2", kModeAuthenticated, false, &vectors::kSenderPlain, &vectors::kSenderMode2, 64},
    {"reflector mode 2", kModeAuthenticated, true, &vectors::kReflectorPlain, &vectors::kReflectorMode2, 0},
    {"sender mode 4", kModeEncrypted, false, &vectors::kSenderPlain, &vectors::kSenderMode4, 64},
    {"reflector mode 4", kModeEncrypted, true, &vectors::kReflectorPlain, &vectors::kReflectorMode4, 0},
};

TestPacketCheck seal_packet(TestSessionCipher &c, const PacketRow &row, std::span<uint8_t> p) {
    return row.reflector ? seal_reflector_packet(c, row.mode, p) : seal_sender_packet(c, row.mode, p);
}
TestPacketCheck open_packet(TestSessionCipher &c, const PacketRow &row, std::span<uint8_t> p) {
    return row.reflector ? open_reflector_packet(c, row.mode, p) : open_sender_packet(c, row.mode, p);
}

// Sealing needs room for the 16-octet HMAC as well as the padding, so a plain sender header gets
// 16 + 64 zeros. A wire header already contains its HMAC and gets the 64 alone.
std::vector<uint8_t> with_padding(const std::vector<uint8_t> &header, std::size_t hmac_and_padding) {
    std::vector<uint8_t> packet = header;
    packet.resize(header.size() + hmac_and_padding, 0);
    return packet;
}

// One session cipher for every row, as a session reuses its contexts.
TEST(TestPacketAuth, VectorsBothWays) {
    TestSessionCipher cipher;
    ASSERT_TRUE(cipher.init(sid(), vectors::session_keys()));
    for (const PacketRow &row : kPackets) {
        SCOPED_TRACE(row.name);
        auto built = with_padding(*row.plain, 16 + row.padding);
        ASSERT_EQ(seal_packet(cipher, row, built), TestPacketCheck::kOk);
        EXPECT_EQ(to_hex(built), to_hex(with_padding(*row.wire, row.padding)));

        auto received = with_padding(*row.wire, row.padding);
        ASSERT_EQ(open_packet(cipher, row, received), TestPacketCheck::kOk);
        // The comparison stops before the HMAC, which the plain vector does not have.
        EXPECT_EQ(to_hex(std::span(received).first(row.plain->size())), to_hex(*row.plain));
    }
}

// What a flipped bit does depends on what the mode protects: block 0 and the
// HMAC always, the timestamps in mode 4 only, padding never.
TEST(TestPacketAuth, FlippedBitsFailWhereProtected) {
    struct Flip {
        std::size_t octet;
        bool sender;
        TestPacketCheck mode2;
        TestPacketCheck mode4;
    };
    // A sender header is 48 octets with the HMAC in 32 to 47, so octet 40 hits the HMAC and 100
    // the padding, which runs to 111. Octet 17 lies just past block 0, where only mode 4 notices a
    // change. A reflector header is 112 octets, and 111 is the last of its HMAC.
    const Flip flips[] = {
        {3, true, TestPacketCheck::kBadHmac, TestPacketCheck::kBadHmac},
        {17, true, TestPacketCheck::kOk, TestPacketCheck::kBadHmac},
        {40, true, TestPacketCheck::kBadHmac, TestPacketCheck::kBadHmac},
        {100, true, TestPacketCheck::kOk, TestPacketCheck::kOk},
        {0, false, TestPacketCheck::kBadHmac, TestPacketCheck::kBadHmac},
        {80, false, TestPacketCheck::kOk, TestPacketCheck::kBadHmac},
        {111, false, TestPacketCheck::kBadHmac, TestPacketCheck::kBadHmac},
    };
    TestSessionCipher cipher;
    ASSERT_TRUE(cipher.init(sid(), vectors::session_keys()));
    for (const PacketRow &row : kPackets) {
        for (const Flip &flip : flips) {
            // One flag says sender and the other reflector, so equal values mean that flip and row
            // are of different kinds.
            if (flip.sender == row.reflector) {
                continue;
            }
            SCOPED_TRACE(testing::Message() << row.name << " octet " << flip.octet);
            // Opening works in place, so each flip needs a fresh copy.
            auto packet = with_padding(*row.wire, row.padding);
            packet[flip.octet] ^= 0x04;
            EXPECT_EQ(open_packet(cipher, row, packet), row.mode == kModeEncrypted ? flip.mode4 : flip.mode2);
        }
    }
}

TEST(TestPacketAuth, ShortPacketsAndUnauthenticatedModes) {
    TestSessionCipher cipher;
    // One octet short of the 48 and 112 that the headers need. The first call below also shows
    // that missing keys are reported ahead of a short length.
    std::vector<uint8_t> sender(47);
    std::vector<uint8_t> reflector(111);
    EXPECT_EQ(open_sender_packet(cipher, kModeAuthenticated, sender), TestPacketCheck::kNoKeys);
    ASSERT_TRUE(cipher.init(sid(), vectors::session_keys()));
    EXPECT_EQ(open_sender_packet(cipher, kModeEncrypted, sender), TestPacketCheck::kTooShort);
    EXPECT_EQ(open_reflector_packet(cipher, kModeAuthenticated, reflector), TestPacketCheck::kTooShort);
    EXPECT_EQ(seal_reflector_packet(cipher, kModeEncrypted, reflector), TestPacketCheck::kTooShort);

    // Mode 8 (and 1) test packets are unauthenticated: left as they are.
    std::vector<uint8_t> plain(14, 0x5a);
    // The 14 octets are fewer than a reflector header's 41, yet opening them as one gives kOk: no
    // length is enforced in these modes.
    const auto copy = plain;
    for (const uint32_t mode : {kModeHybrid, kModeUnauthenticated}) {
        EXPECT_EQ(seal_sender_packet(cipher, mode, plain), TestPacketCheck::kOk);
        EXPECT_EQ(open_reflector_packet(cipher, mode, plain), TestPacketCheck::kOk);
        EXPECT_EQ(plain, copy);
    }
}

TEST(TestPacketAuth, LayoutPerMode) {
    struct Row {
        uint32_t mode;
        TestPacketLayout layout;
    };
    // In hybrid mode the symmetric offset is 41 - 14 = 27, and kModeDSCPECN adds an octet, giving
    // 28 and 42. In encrypted mode it is 112 - 48 = 64 with or without that flag.
    const Row rows[] = {
        {kModeUnauthenticated, {14, 41, 41, 0, 41}},
        {kModeHybrid | KModeSymmetrical, {14, 41, 41, 27, 41}},
        {kModeHybrid | KModeSymmetrical | kModeDSCPECN, {14, 41, 41, 28, 42}},
        {kModeAuthenticated, {48, 112, 112, 0, 112}},
        {kModeEncrypted | KModeSymmetrical, {48, 112, 112, 64, 112}},
        {kModeEncrypted | KModeSymmetrical | kModeDSCPECN, {48, 112, 112, 64, 112}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        const TestPacketLayout got = test_packet_layout(row.mode);
        EXPECT_EQ(got.sender_header, row.layout.sender_header);
        EXPECT_EQ(got.reflector_header, row.layout.reflector_header);
        EXPECT_EQ(got.min_length, row.layout.min_length);
        EXPECT_EQ(got.symmetric_offset, row.layout.symmetric_offset);
        EXPECT_EQ(got.reflected_at, row.layout.reflected_at);
    }
}

}  // namespace
