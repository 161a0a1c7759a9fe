/*
 * Checks that same_host compares hosts by address, treating an IPv4-mapped IPv6 address as its
 * IPv4 equal, and that address_text writes an address without its port or leaves the text empty
 * when the family is unset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/address.h"

namespace {

sockaddr_storage make(const char *text, uint16_t port) {
    sockaddr_storage sa = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&sa);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else {
        // Clears whatever the IPv4 attempt may have left before the IPv6 fields are filled.
        std::memset(&sa, 0, sizeof sa);
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // Flow label and scope follow the port, so the calls with 1000 and 2000 also show that
        // same_host ignores both.
        v6->sin6_flowinfo = htonl(port);
        v6->sin6_scope_id = port;
    }
    return sa;
}

TEST(Address, SameHostComparesFamilyAndAddressOnly) {
    struct Case {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"::ffff:127.0.0.2", "127.0.0.1", false},
        {"::1", "127.0.0.1", false},
        {"::", "0.0.0.0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(same_host(make(c.a, 1000), make(c.b, 2000)), c.same);
    }
    // An address without a family matches nothing, not even itself.
    sockaddr_storage unknown = {};
    EXPECT_FALSE(same_host(unknown, unknown));
}

TEST(Address, Text) {
    char text[kAddressTextLength];
    address_text(make("192.0.2.7", 1), text);
    EXPECT_STREQ(text, "192.0.2.7");
    address_text(make("2001:db8::7", 1), text);
    EXPECT_STREQ(text, "2001:db8::7");
    address_text(sockaddr_storage{}, text);
    EXPECT_STREQ(text, "");
}

}  // namespace
