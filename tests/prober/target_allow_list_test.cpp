/*
 * Checks how an allow list answers for hosts given as text: single addresses, prefixes, and names
 * compared without regard to case or a final dot. Entries go in through add, which returns null
 * when it accepts one, and allows is then asked about one host at a time.
 */
#include "prober/target_allow_list.h"

#include <gtest/gtest.h>

namespace {

TEST(TargetAllowList, MatchesAddressesPrefixesAndNamesAsWritten) {
    TargetAllowList list;
    for (const char *entry : {"192.0.2.7", "198.51.100.0/24", "10.128.0.0/9", "2001:db8:1::/48", "::1",
                              "Reflector.Example"}) {
        ASSERT_EQ(list.add(entry), nullptr) << entry;
    }
    const struct {
        const char *host;
        bool allowed;
    } cases[] = {
        {"192.0.2.7", true},
        {"192.0.2.8", false},
        {"198.51.100.255", true},
        {"198.51.101.0", false},
        {"10.128.0.1", true},
        {"10.255.255.255", true},
        {"10.127.255.255", false},  // the bit after the ninth
        {"::ffff:192.0.2.7", true},  // IPv4-mapped is the IPv4 address
        {"2001:db8:1:ffff::1", true},
        {"2001:db8:2::1", false},
        {"::1", true},
        {"::2", false},
        {"reflector.example", true},
        {"REFLECTOR.example.", true},
        {"other.example", false},
        {"reflector.example.evil", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(list.allows(c.host), c.allowed);
    }
}

TEST(TargetAllowList, AnEmptyListAllowsNothing) {
    const TargetAllowList list;
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.allows("127.0.0.1"));
    TargetAllowList every;
    // A prefix of length zero still covers only its own address family: the IPv4 host matches,
    // while the IPv6 one stays refused.
    ASSERT_EQ(every.add("0.0.0.0/0"), nullptr);
    EXPECT_TRUE(every.allows("203.0.113.9"));
    EXPECT_FALSE(every.allows("2001:db8::1"));
}

}  // namespace
