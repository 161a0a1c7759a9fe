// Parsing --allow prefixes and matching senders against them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "server/allow_list.h"
#include "tests/common/address_from_text.h"

namespace {

// A sender's address from its text; the port plays no part in matching.
sockaddr_storage sender(const char *text) { return address_of(text, 0); }

// Each text goes through parse_allow_prefix, which returns null on success and otherwise a reason;
// that reason is printed when a row fails unexpectedly.
TEST(AllowPrefix, ParsesOrRefuses) {
    struct Case {
        const char *text;
        bool accepted;
        unsigned length;
    };
    const Case cases[] = {
        {"192.0.2.0/24", true, 24},  {"0.0.0.0/0", true, 0},       {"2001:db8::/32", true, 32},
        {"::/0", true, 0},           {"192.0.2.7", true, 32},      {"2001:db8::1", true, 128},
        {"192.0.2.7/32", true, 32},  {"::ffff:0:0/96", true, 96},
        {"192.0.2.0/33", false, 0},  {"2001:db8::/129", false, 0}, {"192.0.2.1/24", false, 0},
        {"2001:db8::1/64", false, 0}, {"11.0.0.0/7", false, 0},    {"example.net/24", false, 0},
        {"192.0.2/24", false, 0},    {"192.0.2.0/", false, 0},     {"192.0.2.0/-1", false, 0},
        {"192.0.2.0/+8", false, 0},  {"192.0.2.0/24x", false, 0},  {"192.0.2.0/0024", false, 0},
        {"", false, 0},              {"/8", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        AllowPrefix prefix;
        const char *refusal = parse_allow_prefix(c.text, &prefix);
        EXPECT_EQ(refusal == nullptr, c.accepted) << (refusal ? refusal : "");
        // Refused rows carry 0 only as a filler, so their length is not compared.
        if (c.accepted) {
            EXPECT_EQ(prefix.length, c.length);
        }
    }
    // Two hundred digits, far longer than a textual address, must also come back as a refusal.
    const std::string too_long(200, '1');
    AllowPrefix prefix;
    EXPECT_NE(parse_allow_prefix(too_long.c_str(), &prefix), nullptr);
}

TEST(AllowList, MatchesSendersOfBothFamilies) {
    AllowList list;
    EXPECT_FALSE(list.allows(sender("192.0.2.1")));  // empty: nobody
    for (const char *text : {"192.0.2.0/24", "198.51.100.128/25", "2001:db8:1::/48"}) {
        AllowPrefix prefix;
        ASSERT_EQ(parse_allow_prefix(text, &prefix), nullptr);
        list.add(prefix);
    }
    struct Case {
        const char *address;
        bool allowed;
    };
    const Case cases[] = {
        {"192.0.2.0", true},         {"192.0.2.255", true},         {"192.0.3.0", false},
        {"198.51.100.128", true},    {"198.51.100.127", false},     {"198.51.100.255", true},
        {"2001:db8:1::1", true},     {"2001:db8:1:ffff::1", true},  {"2001:db8:2::1", false},
        {"::ffff:192.0.2.9", true},  {"::ffff:192.0.3.9", false},   {"::192.0.2.9", false},
        {"::ffff:c000:209", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(list.allows(sender(c.address)), c.allowed);
    }
    // A family other than the two IP ones has no address to compare, so it must be refused.
    sockaddr_storage unix_family = {};
    unix_family.ss_family = AF_UNIX;
    EXPECT_FALSE(list.allows(unix_family));
}

TEST(AllowList, ZeroLengthPrefixesOpenOneFamilyEach) {
    AllowList list;
    AllowPrefix any4;
    ASSERT_EQ(parse_allow_prefix("0.0.0.0/0", &any4), nullptr);
    list.add(any4);
    EXPECT_TRUE(list.allows(sender("203.0.113.5")));
    // The mapped form counts as IPv4, so this one prefix admits it while native IPv6 stays shut
    // out.
    EXPECT_TRUE(list.allows(sender("::ffff:203.0.113.5")));
    EXPECT_FALSE(list.allows(sender("2001:db8::5")));
    AllowPrefix any6;
    ASSERT_EQ(parse_allow_prefix("::/0", &any6), nullptr);
    list.add(any6);
    EXPECT_TRUE(list.allows(sender("2001:db8::5")));
}

}  // namespace
