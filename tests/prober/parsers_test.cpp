// The small parsers of the prober: hosts with ports, listen addresses and
// /proc/self/stat.
#include <gtest/gtest.h>

#include "prober/listen_address.h"
#include "prober/probe_target.h"
#include "prober/process_metrics.h"

namespace {

TEST(HostAndPort, Forms) {
    // Port 0 in a result means that none was given, which is why "a.example:0" is refused. An IPv6
    // address may stand bare, and then all its colons belong to it: "2001:db8::1" has no port.
    // Brackets are for addresses only, so "[a.example]:862" is refused, and a "%" passes in the
    // bracketed address but not in a name.
    const struct {
        const char *text;
        const char *host;  // nullptr: refused
        uint16_t port;
    } cases[] = {
        {"a.example", "a.example", 0},
        {"a.example:862", "a.example", 862},
        {"192.0.2.1:65535", "192.0.2.1", 65535},
        {"2001:db8::1", "2001:db8::1", 0},
        {"[2001:db8::1]", "2001:db8::1", 0},
        {"[fe80::1%eth0]:4000", "fe80::1%eth0", 4000},
        {"under_score-host", "under_score-host", 0},
        {"", nullptr, 0},
        {"a.example:", nullptr, 0},
        {"a.example:0", nullptr, 0},
        {"a.example:65536", nullptr, 0},
        {"a.example:86x", nullptr, 0},
        {"a b", nullptr, 0},
        {"a/b", nullptr, 0},
        {"[a.example]:862", nullptr, 0},
        {"[2001:db8::1]862", nullptr, 0},
        {"[2001:db8::1", nullptr, 0},
        {":862", nullptr, 0},
        {"a%b", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_host_and_port(c.text);
        ASSERT_EQ(parsed.has_value(), c.host != nullptr);
        if (parsed) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
    // The longest host taken has 253 characters.
    EXPECT_FALSE(parse_host_and_port(std::string(254, 'a')));
    EXPECT_TRUE(parse_host_and_port(std::string(253, 'a')));
}

TEST(ListenAddress, Forms) {
    // Unlike a probe target, a listen address must have a port, may have port 0, and may leave the
    // host out, which gives an empty host. Empty brackets are not such an omission and are
    // refused.
    const struct {
        const char *text;
        bool valid;
        const char *host;
        uint16_t port;
    } cases[] = {
        {":9862", true, "", 9862},       {"[::]:9862", true, "::", 9862},   {"0.0.0.0:1", true, "0.0.0.0", 1},
        {"localhost:0", true, "localhost", 0}, {"[::1]:80", true, "::1", 80},
        {"9862", false, "", 0},          {"::1:80", false, "", 0},          {"[]:80", false, "", 0},
        {"a:", false, "", 0},            {"a:-1", false, "", 0},            {"a:65536", false, "", 0},
        {"[::1:80", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_listen_address(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (parsed) {
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST(ProcStat, FieldsAfterTheCommandName) {
    // pid (comm) state ppid ... utime(14)=250 stime(15)=150 ... starttime(22)=1000 vsize(23) rss(24)=300
    const char *line = "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 1000 "
                       "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
    // The command name itself holds ") (" and a space, so the fields are only found by counting
    // from the last parenthesis.
    ProcessFigures figures;
    ASSERT_TRUE(parse_proc_stat(line, 100, 4096, 1.7e9, &figures));
    // At 100 ticks a second, 250 + 150 ticks are 4 s of processor time, and a start at tick 1000
    // is 10 s after the boot time passed in. Resident memory is counted in pages, here 300 of 4096
    // bytes.
    EXPECT_DOUBLE_EQ(figures.cpu_seconds, 4.0);
    EXPECT_DOUBLE_EQ(figures.start_time_seconds, 1.7e9 + 10);
    EXPECT_DOUBLE_EQ(figures.virtual_bytes, 123456789);
    EXPECT_DOUBLE_EQ(figures.resident_bytes, 300.0 * 4096);
    // Refused are a line that ends before the needed fields, one without a command name in
    // parentheses, and one whose utime is "2x", not a number.
    EXPECT_FALSE(parse_proc_stat("4242 (cut short) S 1 2 3", 100, 4096, 0, &figures));
    EXPECT_FALSE(parse_proc_stat("no parenthesis", 100, 4096, 0, &figures));
    EXPECT_FALSE(parse_proc_stat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 2x 1 0 0 20 0 1 0 9 9 9", 100, 4096, 0, &figures));
}

}  // namespace
