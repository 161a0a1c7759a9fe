// The STAMP reflector's RFC 8972 policies as the command line gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/stamp_policies.h"
#include "tests/common/address_from_text.h"

namespace {

// Checks how option text becomes reflector policy and how that policy changes session matching.
// The first two tests feed text to the parsers, which return nullptr when they accept it and
// deliver the value through an output pointer. The last test skips parsing: it builds session
// keys, drops elements by mask and compares the bytes that remain. The helper here turns DSCP
// lists into the expected 64-bit masks, one bit per code point.
uint64_t bits(std::initializer_list<int> dscps) {
    uint64_t mask = 0;
    for (const int dscp : dscps) {
        // The 64-bit one matters: shifting a plain int by 46 or 63 would be undefined. Values must
        // be 0 to 63; {0, 10, 11, 12} gives 0x1C01.
        mask |= uint64_t{1} << dscp;
    }
    return mask;
}

TEST(StampPolicies, ClassOfService) {
    const struct {
        const char *text;
        bool accepted;
        uint64_t mask;
    } cases[] = {
        {"accept", true, kEveryDscp},
        {"ignore", true, 0},
        {"46", true, bits({46})},
        {"0,10-12,46,63", true, bits({0, 10, 11, 12, 46, 63})},
        {"5-5", true, bits({5})},
        {"64", false, 0},
        {"12-10", false, 0},
        {"1,,2", false, 0},
        {"-1", false, 0},
        {"1,", false, 0},
        {"EF", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Preset to a value that no row expects, so "ignore" passes just when the parser really
        // writes 0.
        uint64_t mask = 12345;
        EXPECT_EQ(parse_stamp_cos(c.text, &mask) == nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(mask, c.mask);
        }
    }
}

TEST(StampPolicies, LocationAndSessionKey) {
    StampLocationReport report = StampLocationReport::kNone;
    EXPECT_EQ(parse_stamp_location("ports", &report), nullptr);
    EXPECT_EQ(report, StampLocationReport::kPorts);
    EXPECT_NE(parse_stamp_location("some", &report), nullptr);

    const struct {
        const char *text;
        bool accepted;
        uint8_t elements;
    } cases[] = {
        {"ssid,address,port", true, kStampKeyAll},
        {"port,ssid", true, kStampKeySsid | kStampKeyPort},
        {"ssid,address", true, kStampKeySsid | kStampKeyAddress},
        {"address", true, kStampKeyAddress},
        {"ssid,ssid", false, 0},
        {"", false, 0},
        {"ssid,", false, 0},
        {"mac", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t elements = 0;
        EXPECT_EQ(parse_stamp_session_key(c.text, &elements) == nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(elements, c.elements);
        }
    }
}

// Without the port, two requests of one sender from different ports with
// one SSID have one key; the other elements still tell sessions apart.
TEST(StampPolicies, KeyElementsLeftOutDoNotTellSessionsApart) {
    const auto key = [](const char *sender, uint16_t port, uint16_t ssid, uint8_t elements) {
        // The reflector's end stays fixed, so two keys can differ just by sender, port or SSID.
        return keep_key_elements(
            stamp_session_key(address_of(sender, port), address_of("192.0.2.1", 862), htons(ssid)), elements);
    };
    const uint8_t no_port = kStampKeySsid | kStampKeyAddress;
    // Compares whole objects, so a dropped element must hold the same octets in both keys,
    // whatever was passed in.
    const auto same = [](const StampSessionKey &a, const StampSessionKey &b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    EXPECT_TRUE(same(key("192.0.2.9", 40000, 7, no_port), key("192.0.2.9", 40001, 7, no_port)));
    // The counterpart with the port kept: 40000 and 40001 are now two sessions.
    EXPECT_FALSE(same(key("192.0.2.9", 40000, 7, kStampKeyAll), key("192.0.2.9", 40001, 7, kStampKeyAll)));
    EXPECT_FALSE(same(key("192.0.2.9", 40000, 7, no_port), key("192.0.2.9", 40000, 8, no_port)));
    EXPECT_FALSE(same(key("192.0.2.9", 40000, 7, no_port), key("192.0.2.10", 40000, 7, no_port)));
    EXPECT_TRUE(same(key("192.0.2.9", 40000, 7, kStampKeyAddress | kStampKeyPort),
                     key("192.0.2.9", 40000, 8, kStampKeyAddress | kStampKeyPort)));
}

}  // namespace
