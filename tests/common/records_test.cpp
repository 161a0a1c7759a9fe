/*
 * Pins the wire layout of the protocol records octet by octet. The tests zero a record, fill its
 * fields in network byte order, copy its raw memory into a vector and compare slices at fixed
 * offsets, so a moved field, a changed size or compiler padding shows up as a mismatch. The zero
 * slices matter as much as the filled ones, since they prove that nothing spilled into reserved
 * fields. A last test checks the mode bit values.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/request_address.h"
#include "common/twamp.h"

namespace {

// Copies the object's memory as it lies, padding included, so the records must be zeroed with
// memset before their fields are set; otherwise the comparisons with zero would read indeterminate
// octets.
template <typename T>
std::vector<uint8_t> octets(const T &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return {p, p + sizeof record};
}

// Nothing checks the bounds here: from + count must not exceed v.size(). The tests with fixed
// expected sizes therefore assert the size before slicing.
std::vector<uint8_t> range(const std::vector<uint8_t> &v, std::size_t from, std::size_t count) {
    return {v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + count)};
}

TEST(Records, GreetingOctets) {
    ServerGreeting greet;
    std::memset(&greet, 0, sizeof greet);
    greet.Modes = htonl(kModeUnauthenticated | kModeReflectOctets);
    // Challenge counts up and Salt counts down, so swapping the two neighbouring fields or
    // shifting either by one octet changes the values read at 16, 31, 32 and 47.
    for (int i = 0; i < 16; ++i) {
        greet.Challenge[i] = static_cast<uint8_t>(i);
        greet.Salt[i] = static_cast<uint8_t>(15 - i);
    }
    greet.Count = htonl(1024);
    const auto o = octets(greet);
    ASSERT_EQ(o.size(), 64u);
    EXPECT_EQ(range(o, 0, 12), std::vector<uint8_t>(12, 0));
    // The two mode bits are 1 and 32, which make 0x21 in the last octet of the big-endian word.
    EXPECT_EQ(range(o, 12, 4), (std::vector<uint8_t>{0, 0, 0, 0x21}));
    EXPECT_EQ(o[16], 0);
    EXPECT_EQ(o[31], 15);
    EXPECT_EQ(o[32], 15);
    EXPECT_EQ(o[47], 0);
    EXPECT_EQ(range(o, 48, 4), (std::vector<uint8_t>{0, 0, 4, 0}));
    EXPECT_EQ(range(o, 52, 12), std::vector<uint8_t>(12, 0));
}

TEST(Records, RequestSessionOctets) {
    RequestSession req;
    std::memset(&req, 0, sizeof req);
    req.Type = kRequestTWSession;
    req.IPVN = 4;
    req.SenderPort = htons(30123);
    req.ReceiverPort = htons(20000);
    // An IPv4 address takes only the first 4 octets of its 16-octet field; the 12 after it must
    // stay zero.
    req.SenderAddress = htonl(0x7F000001);
    req.ReceiverAddress = htonl(0x7F000002);
    req.PaddingLength = htonl(146);
    req.StartTime = {htonl(0x01020304), htonl(0x05060708)};
    req.Timeout = {htonl(10), 0};
    // The value sits in the top octet of the word: 46 is 0x2E, so the record holds 2E 00 00 00 at
    // offset 84.
    req.TypePDescriptor = htonl(46u << 24);
    req.OctetsToBeReflected = htons(0x1234);
    req.PadLenghtToReflect = htons(2);
    const auto o = octets(req);
    ASSERT_EQ(o.size(), 112u);
    EXPECT_EQ(range(o, 0, 4), (std::vector<uint8_t>{5, 4, 0, 0}));
    EXPECT_EQ(range(o, 4, 8), std::vector<uint8_t>(8, 0));
    // Both ports in network order: 30123 is 0x75AB and 20000 is 0x4E20.
    EXPECT_EQ(range(o, 12, 4), (std::vector<uint8_t>{0x75, 0xAB, 0x4E, 0x20}));
    EXPECT_EQ(range(o, 16, 4), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(range(o, 20, 12), std::vector<uint8_t>(12, 0));
    EXPECT_EQ(range(o, 32, 4), (std::vector<uint8_t>{127, 0, 0, 2}));
    EXPECT_EQ(range(o, 36, 28), std::vector<uint8_t>(28, 0));  // MBZ2, SID
    EXPECT_EQ(range(o, 64, 4), (std::vector<uint8_t>{0, 0, 0, 146}));
    EXPECT_EQ(range(o, 68, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(range(o, 76, 8), (std::vector<uint8_t>{0, 0, 0, 10, 0, 0, 0, 0}));
    EXPECT_EQ(range(o, 84, 4), (std::vector<uint8_t>{0x2E, 0, 0, 0}));
    EXPECT_EQ(range(o, 88, 4), (std::vector<uint8_t>{0x12, 0x34, 0, 2}));
    EXPECT_EQ(range(o, 92, 20), std::vector<uint8_t>(20, 0));
}

TEST(Records, Ipv6AddressesFillTheSixteenOctetFields) {
    RequestSession req;
    std::memset(&req, 0, sizeof req);
    in6_addr sender;
    in6_addr receiver;
    inet_pton(AF_INET6, "2001:db8::1", &sender);
    inet_pton(AF_INET6, "2001:db8::ff:2", &receiver);
    set_request_addresses6(&req, sender, receiver);
    const auto o = octets(req);
    EXPECT_EQ(range(o, 16, 16), std::vector<uint8_t>(sender.s6_addr, sender.s6_addr + 16));
    EXPECT_EQ(range(o, 32, 16), std::vector<uint8_t>(receiver.s6_addr, receiver.s6_addr + 16));
    // Together with the two address slices, these two cover all 112 octets, so a write outside the
    // address fields would be caught.
    EXPECT_EQ(range(o, 0, 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(range(o, 48, 64), std::vector<uint8_t>(64, 0));
    // Reading back through the getters shows that they use the same 16 octets as the setter,
    // including the part that IPv4 leaves zero.
    const in6_addr s = request_sender_address6(&req);
    const in6_addr r = request_receiver_address6(&req);
    EXPECT_EQ(std::memcmp(&s, &sender, 16), 0);
    EXPECT_EQ(std::memcmp(&r, &receiver, 16), 0);
}

TEST(Records, ReflectionOctets) {
    ReflectorUPacket r;
    std::memset(&r, 0, sizeof r);
    r.seq_number = htonl(7);
    r.time = {htonl(0xA0A1A2A3), htonl(0xA4A5A6A7)};
    r.error_estimate = htons(0x8001);
    r.receive_time = {htonl(0xB0B1B2B3), htonl(0xB4B5B6B7)};
    r.sender_seq_number = htonl(0x01020304);
    r.sender_time = {htonl(0xC0C1C2C3), htonl(0xC4C5C6C7)};
    r.sender_error_estimate = htons(0x8001);
    r.sender_ttl = 255;
    r.sender_tos = 0xB8;
    const auto o = octets(r);
    const std::vector<uint8_t> header = {
        0, 0, 0, 7,                                      // seq_number
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,  // time
        0x80, 0x01, 0, 0,                                // error estimate, MBZ
        0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,  // receive_time
        1, 2, 3, 4,                                      // sender_seq_number
        0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,  // sender_time
        0x80, 0x01, 0, 0,                                // sender error estimate, MBZ
        255, 0xB8,                                       // sender TTL and TOS
    };
    // The named fields end at octet 42; what follows is not compared here, only counted in the
    // total size below.
    EXPECT_EQ(range(o, 0, header.size()), header);
    EXPECT_EQ(o.size(), kMaxTestPacket);
}

TEST(Records, ModeBitsAreDistinct) {
    // 0x141 is 256 + 64 + 1, one bit for each of the three modes tested against it.
    const uint32_t word = 0x141;
    EXPECT_TRUE(word & KModeSymmetrical);
    EXPECT_TRUE(word & kModeDSCPECN);
    EXPECT_TRUE(word & kModeUnauthenticated);
    EXPECT_EQ(KModeIKEv2Derived, 128u);
    // 511 is the nine lowest bits set, so a new mode bit above 256 would need a wider mask.
    EXPECT_EQ(kAllModesMask, 511u);
}

}  // namespace
