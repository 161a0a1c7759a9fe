// The server's command line: values, range rules, option order and refusals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "common/metrics.h"
#include "server/descriptor_budget.h"
#include "server/options.h"
#include "server/settings.h"
#include "server/stamp_settings.h"
#include "server/worker_settings.h"
#include "tests/harness/argument_vector.h"

namespace {

// Returns what parse_options returns: 0 for an accepted command line, 1 for a refused one. The
// settings are read back afterwards through functions such as port_min(), so each call has to
// start again from the defaults: the row after "-o 65535" expects servo 0 and authmode 1.
int parse(std::vector<std::string> args) {
    // getopt takes the word at index 0 for the program's name and starts at index 1, so without
    // this word the first option of each row would be skipped.
    args.insert(args.begin(), "server");
    ArgumentVector argv(std::move(args));
    testing::internal::CaptureStderr();  // getopt's own complaints
    const int result = parse_options("server", argv.argc(), argv.argv());
    // Ends the capture and drops the text. gtest allows one stderr capture at a time, so this has
    // to happen before the next row calls parse.
    testing::internal::GetCapturedStderr();
    return result;
}

// One command line without the program's name, the expected result, and the settings expected
// after it. Where result is 1 the remaining fields are fillers that no check reads.
struct OptionCase {
    std::vector<std::string> args;
    int result;
    int port_min;
    // The order of options shows here: -o adds the bit 0x20 to the mode and a later -a replaces
    // the whole mode. So "-a 1 -o 5" ends at 0x21, while "-o 5 -a 1" ends at 1 and still keeps
    // servo 5.
    uint32_t authmode;
    uint16_t servo;
    int family;
    int verbose;
};

TEST(ServerOptions, SettingsFollowTheCommandLine) {
    const OptionCase cases[] = {
        {{}, 0, 20000, 1, 0, AF_INET, 0},
        {{"-p", "1024"}, 0, 1024, 1, 0, AF_INET, 0},
        {{"-p", "64535"}, 0, 64535, 1, 0, AF_INET, 0},
        {{"-p", "30000", "-p", "1500"}, 0, 1500, 1, 0, AF_INET, 0},
        {{"-a", "511"}, 0, 20000, 511, 0, AF_INET, 0},
        {{"-a", "0"}, 0, 20000, 0, 0, AF_INET, 0},
        {{"-o", "5", "-a", "1"}, 0, 20000, 1, 5, AF_INET, 0},
        {{"-a", "1", "-o", "5"}, 0, 20000, 0x21, 5, AF_INET, 0},
        {{"-o", "65535"}, 0, 20000, 0x21, 65535, AF_INET, 0},
        {{"-6", "x"}, 0, 20000, 1, 0, AF_INET6, 0},
        {{"-6", "-v"}, 0, 20000, 1, 0, AF_INET6, 0},  // -v is the value of -6
        {{"-v"}, 0, 20000, 1, 0, AF_INET, 1},
        {{"-a", "512"}, 1, -1, 0, 0, 0, 0},
        {{"-a", "-1"}, 1, -1, 0, 0, 0, 0},
        {{"-h"}, 1, -1, 0, 0, 0, 0},
        {{"-h", "x"}, 1, -1, 0, 0, 0, 0},
        {{"-6"}, 1, -1, 0, 0, 0, 0},
        {{"-x"}, 1, -1, 0, 0, 0, 0},
        // No limit on the number of arguments.
        {{"-a", "1", "-p", "20000", "-o", "5", "-v", "-6", "x"}, 0, 20000, 0x21, 5, AF_INET6, 1},
        {{"--ipv6"}, 0, 20000, 1, 0, AF_INET6, 0},
        {{"-v", "--ipv6", "-6", "x"}, 0, 20000, 1, 0, AF_INET6, 1},
        {{"-6", "--ipv6"}, 0, 20000, 1, 0, AF_INET6, 0},  // the value of -6
        {{"--ipv6=x"}, 1, -1, 0, 0, 0, 0},
        {{"--bogus"}, 1, -1, 0, 0, 0, 0},
    };
    for (const OptionCase &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        // A wrong result ends the whole test here, because the settings compared below would then
        // mean nothing.
        ASSERT_EQ(parse(c.args), c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(port_min(), c.port_min);
        // The range's upper end follows from the lower one, which is why 64535 is the largest -p
        // in the table: 64535 + 1000 is 65535, the last port there is.
        EXPECT_EQ(port_max(), c.port_min + 1000);
        EXPECT_EQ(authmode(), c.authmode);
        EXPECT_EQ(servo(), c.servo);
        EXPECT_EQ(socket_family(), c.family);
        EXPECT_EQ(verbose_output() ? 1 : 0, c.verbose);
    }
}

// The STAMP options land in the STAMP settings; their values, given apart or
// with '=', are not among the six arguments the limit counts.
TEST(ServerOptions, StampOptions) {
    // As in OptionCase, the fields after result matter only when result is 0. prefixes counts the
    // entries of the allow list; what the prefixes contain is not checked here.
    struct Case {
        std::vector<std::string> args;
        int result;
        uint16_t port;
        std::size_t prefixes;
        std::size_t sessions;
        bool stateless;
    };
    // --stamp needs at least one --allow, and --stamp-port needs --stamp. The STAMP port also has
    // to keep clear of the test ports: 20000, the default port_min, is refused, whereas with -p
    // 30000 both 29999 and 31000 are accepted, the second being port_max itself.
    const Case cases[] = {
        {{}, 0, 862, 0, 4096, false},
        {{"--stamp", "--allow", "0.0.0.0/0"}, 0, 862, 1, 4096, false},
        {{"--stamp", "--allow=192.0.2.0/24", "--allow", "2001:db8::/32", "--stamp-port", "1024",
          "--stamp-sessions=1", "--stamp-stateless"},
         0, 1024, 2, 1, true},
        {{"--stamp", "--allow", "::/0", "--stamp-port", "65535", "--stamp-sessions", "1000000"}, 0, 65535, 1, 1000000,
         false},
        {{"-p", "30000", "--stamp", "--allow", "::1", "--stamp-port", "29999"}, 0, 29999, 1, 4096, false},
        {{"-p", "30000", "--stamp", "--allow", "::1", "--stamp-port", "31000"}, 0, 31000, 1, 4096, false},
        {{"-a", "1", "-p", "20000", "-o", "5", "--stamp", "--allow", "::1", "--stamp-port", "8620"}, 0, 8620, 1, 4096,
         false},
        {{"-a", "1", "-p", "20000", "-o", "5", "-v", "--stamp", "--allow", "::1"}, 0, 862, 1, 4096, false},
        {{"--stamp"}, 1, 0, 0, 0, false},
        {{"--stamp-port", "8620"}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow", "::1", "--stamp-port", "863"}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow", "::1", "--stamp-port", "8620x"}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow", "::1", "--stamp-port", "20000"}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow", "::1", "--stamp-sessions", ""}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow", "::1", "--allow", "::1/129"}, 1, 0, 0, 0, false},
        {{"--stamp", "--allow"}, 1, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ASSERT_EQ(parse(c.args), c.result);
        if (c.result != 0) {
            continue;
        }
        const StampSettings &stamp = stamp_settings();
        // Each accepted row except the empty one contains --stamp, so having any arguments stands
        // for being enabled. A new accepted row with other options but no --stamp would need a
        // field of its own.
        EXPECT_EQ(stamp.enabled, !c.args.empty());
        EXPECT_EQ(stamp.port, c.port);
        EXPECT_EQ(stamp.allow.size(), c.prefixes);
        EXPECT_EQ(stamp.sessions, c.sessions);
        EXPECT_EQ(stamp.stateless, c.stateless);
    }
}

// --workers: 1 to 256 or auto (the CPUs this process may run on); a
// long option, so not among the six arguments.
TEST(ServerOptions, Workers) {
    // The expected value for auto depends on the machine, so it is worked out from the affinity
    // mask, which a container or taskset can make smaller than the number of CPUs installed.
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int cpus = std::min(CPU_COUNT(&set), kMaxWorkers);
    // The number is the expected worker count, or -1 for a refused command line. When --workers is
    // given twice the last one counts, and auto is matched by case, so "Auto" is refused.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 1},
        {{"--workers", "1"}, 1},
        {{"--workers=256"}, 256},
        {{"--workers", "auto"}, cpus},
        {{"-a", "1", "-p", "20000", "-o", "5", "--workers", "4"}, 4},
        {{"--workers", "4", "--workers", "2"}, 2},
        {{"--workers", "0"}, -1},
        {{"--workers", "257"}, -1},
        {{"--workers", "4x"}, -1},
        {{"--workers", ""}, -1},
        {{"--workers", "Auto"}, -1},
        {{"--workers"}, -1},
    };
    for (const auto &[args, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        // Turns the table's -1 into parse's result 1, and any count into 0.
        ASSERT_EQ(parse(args), expected < 0 ? 1 : 0);
        if (expected > 0) {
            EXPECT_EQ(workers(), expected);
        }
    }
}

// --stamp-sessions divided between the workers: the shares add up to the
// bound, differ by one at most, and none is empty.
TEST(ServerOptions, StampSessionsShares) {
    // shares[i] is what the worker with index i gets, so the order of the list matters too: the
    // larger shares come first.
    struct Case {
        std::size_t total;
        int workers;
        std::vector<std::size_t> shares;
    };
    // The remainder goes one each to the first workers: 10 over 4 is 2 with 2 left over, giving 3,
    // 3, 2, 2. With fewer sessions than workers the minimum of one wins over the total, so 2 over
    // 4 adds up to 4.
    const Case cases[] = {
        {4096, 1, {4096}},
        {4096, 4, {1024, 1024, 1024, 1024}},
        {10, 4, {3, 3, 2, 2}},
        {1000000, 3, {333334, 333333, 333333}},
        {4, 4, {1, 1, 1, 1}},
        {2, 4, {1, 1, 1, 1}},  // each table holds one at least
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + " / " + std::to_string(c.workers));
        std::vector<std::size_t> shares;
        for (int i = 0; i < c.workers; i++) {
            shares.push_back(stamp_sessions_share(c.total, c.workers, i));
        }
        EXPECT_EQ(shares, c.shares);
    }
}

// A value that is not a whole number in the option's range, and words that
// are neither options nor values, are refused with one line naming them.
TEST(ServerOptions, RefusalsNameTheOptionTheValueAndTheRange) {
    // Each string is the beginning of what stderr must hold. The rows for --max-connections and
    // --max-sessions stop after "1 to " because the upper bound depends on the descriptor limit
    // the test runs under. Stray words are gathered into one line even when an option stands
    // between them, as in "a b".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-o", "-5"}, "-o -5 refused: 0 to 65535\n"},
        {{"-o", "70000"}, "-o 70000 refused: 0 to 65535\n"},
        {{"-a", "abc"}, "-a abc refused: 0 to 511\n"},
        {{"-a", "512"}, "-a 512 refused: 0 to 511\n"},
        {{"-a", "1x"}, "-a 1x refused: 0 to 511\n"},
        {{"-p", "abc"}, "-p abc refused: 1024 to 64535\n"},
        {{"-p", "80"}, "-p 80 refused: 1024 to 64535\n"},
        {{"-p", "70000"}, "-p 70000 refused: 1024 to 64535\n"},
        {{"-p", ""}, "-p  refused: 1024 to 64535\n"},
        {{"--count", "1000"}, "--count 1000 refused: a power of two, 1024 to 2147483648\n"},
        {{"--stamp-port", "80"}, "--stamp-port 80 refused: 862, or 1024 to 65535\n"},
        {{"--stamp-sessions", "0"}, "--stamp-sessions 0 refused: 1 to 1000000\n"},
        {{"--workers", "0"}, "--workers 0 refused: 1 to 256, or auto\n"},
        {{"--max-connections", "0"}, "--max-connections 0 refused: 1 to "},
        {{"--max-sessions", "x"}, "--max-sessions x refused: 1 to "},
        {{"--stamp-idle", "0"}, "--stamp-idle 0 refused: 1 to 604800\n"},
        {{"--stamp-cos", "64"},
         "--stamp-cos 64 refused: accept, ignore, or DSCP values 0 to 63 and ranges such as 10-14, separated by "
         "commas\n"},
        {{"--stamp-location", "inside"}, "--stamp-location inside refused: all, ports or none\n"},
        {{"--stamp-session-key", "ssid,mac"},
         "--stamp-session-key ssid,mac refused: ssid, address and port, one or more, separated by commas\n"},
        {{"--stamp", "--allow", "::1", "--stamp-session-key", "ssid,address", "--workers", "2"},
         "server: --stamp-session-key without port needs --workers 1\n"},
        {{"--stamp-only", "--allow", "::1", "-o", "5"}, "-o cannot be used with --stamp-only: there is no TWAMP-Control\n"},
        {{"-v", "stray-host"}, "stray-host refused: not an option, nor the value of one\n"},
        {{"a", "-v", "b"}, "a b refused: not options, nor the values of any\n"},
        {{"-6", "x", "-p", "40000", "-a", "1", "--", "-v"}, "-v refused: not an option, nor the value of one\n"},
    };
    for (const auto &[args, line] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<std::string> words = args;
        words.insert(words.begin(), "server");
        // parse() is not used here because it throws away the stderr text that this test compares.
        ArgumentVector argv(std::move(words));
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_options("server", argv.argc(), argv.argv()), 1);
        // rfind with position 0 can match only at the very start, so it gives 0 when the output
        // begins with the line and npos otherwise. Text after the line is allowed.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(line, 0), 0u);
    }
}

// --max-connections and --max-sessions: up to what the descriptor limit
// leaves, past it refused with that limit; giving either lets the sockets in
// use grow to the same budget. The defaults stand whatever the limit.
TEST(ServerOptions, LimitsWithinTheDescriptorLimit) {
    // The limit belongs to the whole process, so the old value is kept and put back at the end for
    // the tests that run after this one.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    // What 64 descriptors leave for sockets once the server's own are taken off, counted for one
    // worker.
    const long budget = 64 - own_descriptors(1);
    struct Case {
        std::vector<std::string> args;
        int result;
        int connections;
        int sessions;
        int used_sockets;
    };
    // The rows sit on both sides of the bound: budget connections pass and budget + 1 do not,
    // while sessions stop one lower, at budget - 1. With two workers the same budget of
    // connections is refused, as fewer descriptors are left.
    const Case cases[] = {
        {{}, 0, 10, 10, 63},
        {{"--max-connections", "20"}, 0, 20, 10, static_cast<int>(budget)},
        {{"--max-sessions", std::to_string(budget - 1)}, 0, 10, static_cast<int>(budget - 1),
         static_cast<int>(budget)},
        {{"--max-connections", std::to_string(budget)}, 0, static_cast<int>(budget), 10, static_cast<int>(budget)},
        {{"--max-connections", std::to_string(budget + 1)}, 1, 0, 0, 0},
        {{"--max-sessions", std::to_string(budget)}, 1, 0, 0, 0},
        {{"--max-connections", std::to_string(budget), "--workers", "2"}, 1, 0, 0, 0},
    };
    // And the table's sessions: connections times sessions at most 2^20.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Needs a limit high enough that 2000 and 600 each pass on their own, so that only their
    // product is refused. 1048576 / 2000 is 524.288, hence 524 as the largest value. Under a lower
    // limit this part is skipped.
    if (descriptor_limit() > 4000) {
        const std::vector<std::string> args = {"server", "--max-connections", "2000", "--max-sessions", "600"};
        ArgumentVector argv{std::vector<std::string>(args)};
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_options("server", argv.argc(), argv.argv()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "--max-sessions 600 refused: 1 to 524, so that --max-connections 2000 times it is at most "
                  "1048576\n");
    }
    // Low again for the table, whose expected values and messages are all worked out from 64.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> words = c.args;
        words.insert(words.begin(), "server");
        ArgumentVector argv(std::move(words));
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_options("server", argv.argc(), argv.argv()), c.result);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.result != 0) {
            // The refusal has to give both the range and its reason; the 64 in the text is the
            // soft limit set above.
            EXPECT_NE(err.find(" refused: 1 to "), std::string::npos) << err;
            EXPECT_NE(err.find("what the descriptor limit of 64 leaves"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(max_connections(), c.connections);
        EXPECT_EQ(max_sessions(), c.sessions);
        EXPECT_EQ(used_socket_limit(), c.used_sockets);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// --help is written within 80 columns, and every number it takes shows its range.
TEST(ServerOptions, HelpFitsEightyColumns) {
    char *text = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    print_help("pathecho-server", out);
    // open_memstream sets text and size only on a flush or close, so the stream is closed before
    // they are read. The buffer then belongs to the caller and is freed once it has been copied.
    fclose(out);
    const std::string help(text, size);
    free(text);
    std::size_t lines = 0;
    // Each round takes one line, from at up to the newline, and moves on to the octet after it.
    for (std::size_t at = 0, end; at < help.size(); at = end + 1, ++lines) {
        end = help.find('\n', at);
        // The text has to end with a newline. Without this stop, end would be npos, end + 1 would
        // wrap to 0 and the loop would start over for ever.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
    }
    // An empty or cut-off help text would pass the width check, so a minimum number of lines is
    // asked for as well.
    EXPECT_GT(lines, 20u);
    for (const char *range : {"0 to 511", "1024 to 64535", "0 to 65535", "862, or 1024 to 65535", "1 to 1000000",
                              "1 to 256, or auto", "a power of two"}) {
        EXPECT_NE(help.find(range), std::string::npos) << range;
    }
}

TEST(ServerOptions, UsageTextIsExact) {
    testing::internal::CaptureStderr();
    usage("server");
    const std::string text = testing::internal::GetCapturedStderr();
    const std::string list =
        "\t-a authmode\t\tDefault is Unauthenticated\n"
        "\t-p port_min\t\tPort range for Test receivers based on port_min (>1063)\n"
        "\t-o servo     \t2 Octets to be reflected by Sender in Reflected Mode (<65536)\n"
        "\t-6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.\n"
        "\t-v              Enable verbose output.\n"
        "\t-h         \t\tPrints this help message and exits\n";
    // Checks the expected text itself, so that a tab or space changed in the list above is noticed
    // even if usage() was changed to match.
    EXPECT_EQ(list.size(), 360u);
    EXPECT_EQ(text, "Usage: server [options]\n\nWhere \"options\" are:\n" + list);
}

// The scan stops at the first of the two requests and is not held up by errors elsewhere, such as
// the unknown -x or the refused "-a 512". A word that is the value of an option does not count as
// a request.
TEST(ServerOptions, HelpAndVersionRequests) {
    struct Case {
        std::vector<std::string> args;
        InformationRequest request;
    };
    const Case cases[] = {
        {{}, InformationRequest::kNone},
        {{"--help"}, InformationRequest::kHelp},
        {{"-a", "512", "--version"}, InformationRequest::kVersion},  // whatever else is wrong
        {{"--version", "--help"}, InformationRequest::kVersion},
        {{"-h", "--help"}, InformationRequest::kNone},  // the value of -h
        {{"-x", "--help", "-a", "1", "-p", "1", "-o", "1", "-v"}, InformationRequest::kHelp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "server");
        ArgumentVector argv(std::move(args));
        EXPECT_EQ(information_request(argv.argc(), argv.argv()), c.request);
    }
}

// The name is what follows the last slash: all of it when there is no slash, and an empty string,
// not null, when the path ends in one.
TEST(ServerOptions, ProgramNameIsTheLastPathComponent) {
    EXPECT_STREQ(program_name("/usr/local/bin/server"), "server");
    EXPECT_STREQ(program_name("./server"), "server");
    EXPECT_STREQ(program_name("server"), "server");
    EXPECT_STREQ(program_name("dir/"), "");
}

}  // namespace
