/*
 * Runs the client's option parser over tables of command lines and checks its result, the settings
 * it leaves and the text it prints on refusal. The settings are shared by the whole process, so
 * each check of settings() must follow the parse() it belongs to and come before the next one.
 * Further tests cover the long options, the scan for help and version requests that is made apart
 * from parsing, and the narrower rules that apply with --stamp.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/options.h"
#include "client/settings.h"
#include "common/metrics.h"
#include "tests/harness/argument_vector.h"

namespace {

// Runs the parser over "client <words>" and returns its result. The words
// live on until the next call: settings().server_name points into them.
int parse(const std::vector<std::string> &words) {
    std::vector<std::string> all = words;
    // Parsing starts at the second word, so without a program name in front the first option would
    // be skipped.
    all.insert(all.begin(), "client");
    // Static, because a local vector would be gone on return and leave settings().server_name
    // dangling while the caller still compares it.
    static std::unique_ptr<ArgumentVector> kept;
    kept = std::make_unique<ArgumentVector>(std::move(all));
    testing::internal::CaptureStderr();  // getopt's complaints, the -n / -m lines
    const int result = parse_options(kept->argc(), kept->argv());
    testing::internal::GetCapturedStderr();
    return result;
}

// One command line that must be accepted, with the three settings it must leave behind.
struct Accepted {
    std::vector<std::string> words;
    uint32_t authmode;
    uint8_t snd_tos;
    uint16_t otbr;
};

TEST(ClientOptions, LaterOptionsOverwriteEarlierOnesAndTosKeepsNoEcnCe) {
    // -o 5 after -a 1 turns mode 1 into 33 (1 + 32), while -a after -o puts back exactly 1 and
    // leaves otbr at 5. -d 46 is stored above the two ECN bits: 46 * 4 = 184. A TOS with both low
    // bits set loses the lowest, so 3 becomes 2, 7 becomes 6 and 255 becomes 254, yet 1 stays 1.
    const Accepted rows[] = {
        {{"-s", "h", "-a", "1", "-o", "5"}, 33, 0, 5},
        {{"-s", "h", "-o", "5", "-a", "1"}, 1, 0, 5},
        {{"-s", "h", "-d", "46"}, 1, 184, 0},
        {{"-s", "h", "-d", "46", "-t", "0"}, 1, 0, 0},
        {{"-s", "h", "-t", "3"}, 1, 2, 0},
        {{"-s", "h", "-t", "7"}, 1, 6, 0},
        {{"-s", "h", "-t", "1"}, 1, 1, 0},
        {{"-s", "h", "-t", "255"}, 1, 254, 0},
        {{"-s", "h", "-a", "511"}, 511, 0, 0},
        {{"-s", "h", "-a", " +0"}, 0, 0, 0},  // blanks and a sign before the digits
        {{"-s", "h", "-o", "65535"}, 33, 0, 65535},
    };
    for (const Accepted &row : rows) {
        // Reads the third and fourth words, so a row needs at least four.
        SCOPED_TRACE(row.words[2] + " " + row.words[3]);
        // Fatal on purpose: after a refused parse the settings would say nothing about this row.
        ASSERT_EQ(parse(row.words), 0);
        EXPECT_EQ(settings().authmode, row.authmode);
        EXPECT_EQ(settings().snd_tos, row.snd_tos);
        EXPECT_EQ(settings().otbr, row.otbr);
    }
}

TEST(ClientOptions, RangeChecks) {
    // Most limits are tried on both sides, such as 41 and 40 or 1472 and 1473 for -l. -6 at the
    // end is refused because it takes a word and none follows.
    const struct {
        std::vector<std::string> words;
        int result;
    } rows[] = {
        {{"-s", "h", "-l", "41"}, 0},       {{"-s", "h", "-l", "1472"}, 0},
        {{"-s", "h", "-l", "40"}, 1},       {{"-s", "h", "-l", "1473"}, 1},
        {{"-s", "h", "-p", "1023"}, 1},     {{"-s", "h", "-p", "65536"}, 1},
        {{"-s", "h", "-p", "1024"}, 0},     {{"-s", "h", "-P", "65535"}, 0},
        {{"-s", "h", "-P", "70000"}, 1},    {{"-s", "h", "-i", "10000"}, 0},
        {{"-s", "h", "-i", "10001"}, 1},    {{"-s", "h", "-i", "-1"}, 1},
        {{"-s", "h", "-a", "512"}, 1},      {{"-s", "h", "-a", "-1"}, 1},
        {{"-s", "h", "-d", "63"}, 0},       {{"-s", "h", "-d", "64"}, 1},
        {{"-s", "h", "-n", "65535"}, 0},    {{"-s", "h", "-n", "65536"}, 1},
        {{"-s", "h", "-n", "0"}, 1},        {{"-s", "h", "-n", "-3"}, 1},
        {{"-s", "h", "-n", "abc"}, 1},      {{"-s", "h", "-m", "4294967295"}, 0},
        {{"-s", "h", "-m", "4294967296"}, 1}, {{"-s", "h", "-m", "0"}, 1},
        {{"-s", "h", "-h", "x"}, 1},        {{"-s", "h", "-x"}, 1},
        {{"-s", "h", "-6"}, 1},             {{"-6", "-s", "h"}, 1},  // -s is -6's word: no server
        {{"-v"}, 1},                        {{}, 1},
    };
    for (const auto &row : rows) {
        std::string trace;
        for (const std::string &word : row.words) {
            trace += word + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(parse(row.words), row.result);
    }
}

TEST(ClientOptions, ValuesReachTheirSettingsAndParsingStartsFromDefaults) {
    // Gives values that differ from the defaults, so that the second parse below can show each of
    // them going back. The x is only the word that -6 consumes.
    ASSERT_EQ(parse({"-v", "-6", "x", "-s", "::1", "-n", "3", "-m", "20", "-l", "1000", "-i", "100", "--paced",
                     "--timeout", "500", "--control-timeout", "3", "--report-every", "60"}),
              0);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    EXPECT_STREQ(settings().server_name, "::1");
    EXPECT_EQ(settings().test_sessions_no, 3);
    EXPECT_EQ(settings().test_sessions_msg, 20u);
    EXPECT_EQ(settings().payload_len, 1000);
    EXPECT_EQ(settings().interv_msg, 100u);
    EXPECT_TRUE(settings().paced);
    EXPECT_EQ(settings().timeout_msec, 500u);
    EXPECT_EQ(settings().control_timeout_sec, 3u);
    EXPECT_EQ(settings().report_every_sec, 60u);
    EXPECT_TRUE(settings().verbose);

    // Nothing of the first parse may survive here: a setting that parsing did not reset would
    // still hold its value from above, for instance 1000 instead of 160 for the payload length.
    ASSERT_EQ(parse({"-s", "h"}), 0);
    EXPECT_EQ(settings().socket_family, AF_INET);
    EXPECT_EQ(settings().test_sessions_msg, 1u);
    EXPECT_EQ(settings().payload_len, 160);
    EXPECT_EQ(settings().port_send, 30000);
    EXPECT_EQ(settings().port_recv, 20000);
    EXPECT_FALSE(settings().paced);
    EXPECT_EQ(settings().timeout_msec, 2000u);
    EXPECT_EQ(settings().control_timeout_sec, 10u);
    EXPECT_EQ(settings().report_every_sec, 0u);
    EXPECT_FALSE(settings().verbose);
    EXPECT_FALSE(settings().quiet);

    // An IPv6 literal selects IPv6 by itself; -q is quiet; a stray word is refused.
    ASSERT_EQ(parse({"-s", "2001:db8::1", "--quiet"}), 0);
    // No -6 was given, and the parse before this one left AF_INET, so the family can come only
    // from the address.
    EXPECT_EQ(settings().socket_family, AF_INET6);
    EXPECT_TRUE(settings().quiet);
    EXPECT_EQ(parse({"-s", "h", "stray"}), 1);
}

// Every refused value, cut, wrapped, suffixed or out of range, is refused
// before anything is taken, with one line naming the option, the value as
// written and what is accepted.
TEST(ClientOptions, RefusalsNameTheOptionTheValueAndTheRange) {
    // The narrowing cases show why the check must come before the value is stored: 65577 - 65536 =
    // 41 and 300 - 256 = 44 would both pass as valid afterwards.
    const struct {
        std::vector<std::string> words;
        const char *line;
    } rows[] = {
        {{"-l", "65577"}, "-l 65577 refused: 41 to 1472\n"},  // would be 41 in 16 bits
        {{"-t", "300"}, "-t 300 refused: 0 to 255\n"},        // would be TOS 44 in 8 bits
        {{"-t", "-1"}, "-t -1 refused: 0 to 255\n"},
        {{"-m", "1e3"}, "-m 1e3 refused: 1 to 4294967295\n"},  // would be one packet
        {{"-m", "0"}, "-m 0 refused: 1 to 4294967295\n"},
        {{"-m", "-1"}, "-m -1 refused: 1 to 4294967295\n"},
        {{"-m", "abc"}, "-m abc refused: 1 to 4294967295\n"},
        {{"-m", "99999999999999999999"}, "-m 99999999999999999999 refused: 1 to 4294967295\n"},
        {{"-n", "0"}, "-n 0 refused: 1 to 65535\n"},
        {{"-n", "65536"}, "-n 65536 refused: 1 to 65535\n"},
        {{"-i", "0.5"}, "-i 0.5 refused: 0 to 10000\n"},  // would be no pause
        {{"-i", "10001"}, "-i 10001 refused: 0 to 10000\n"},
        {{"-a", "abc"}, "-a abc refused: 0 to 511\n"},
        {{"-o", "65536"}, "-o 65536 refused: 0 to 65535\n"},
        {{"-p", "1023"}, "-p 1023 refused: 1024 to 65535\n"},
        {{"-d", "64"}, "-d 64 refused: 0 to 63\n"},
        {{"-d", "4x"}, "-d 4x refused: 0 to 63\n"},
        {{"--timeout", "0"}, "--timeout 0 refused: 1 to 60000\n"},
        {{"--timeout", "60001"}, "--timeout 60001 refused: 1 to 60000\n"},
        {{"--control-timeout", "3601"}, "--control-timeout 3601 refused: 1 to 3600\n"},
        {{"--report-every", "0"}, "--report-every 0 refused: 1 to 86400\n"},
        {{"--max-count", "1023"}, "--max-count 1023 refused: 1024 to 4294967295\n"},
        {{"--stamp", "--stamp-port", "863"}, "--stamp-port 863 refused: 862, or 1024 to 65535\n"},
        {{"--paced"}, "--paced needs -i above 0\n"},
        {{"--paced", "-i", "0"}, "--paced needs -i above 0\n"},
    };
    for (const auto &row : rows) {
        std::vector<std::string> all = row.words;
        // The server goes in front of each row, so that a missing server cannot be the reason for
        // the refusal.
        all.insert(all.begin(), {"client", "-s", "h"});
        SCOPED_TRACE(row.line);
        // Builds its own arguments rather than calling parse(), which throws away the stderr text
        // compared here.
        ArgumentVector args(all);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_options(args.argc(), args.argv()), 1);
        // Compares the whole output, so a second line, from getopt for example, fails the row too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line);
    }
}

}  // namespace

namespace {

TEST(ClientLongOptions, TwinsOfShortOnesAbbreviationsAndEarlyRequests) {
    ASSERT_EQ(parse({"--ipv6", "-s", "h"}), 0);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    EXPECT_FALSE(settings().json);
    ASSERT_EQ(parse({"-s", "h", "--json", "--ipv"}), 0);  // glibc: an unambiguous prefix names the option
    EXPECT_TRUE(settings().json);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    // The AF_INET below also shows that the --ipv of the parse before has been forgotten.
    ASSERT_EQ(parse({"-s", "h", "--js"}), 0);
    EXPECT_TRUE(settings().json);
    EXPECT_EQ(settings().socket_family, AF_INET);
    // -6 still takes a word, a long option included.
    ASSERT_EQ(parse({"-s", "h", "-6", "--json"}), 0);
    // -6 has consumed --json as its word, so JSON output stays off although the option was
    // written.
    EXPECT_FALSE(settings().json);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    // An option name may be shortened but not lengthened, and --ipv6, unlike -6, takes no value.
    EXPECT_EQ(parse({"-s", "h", "--jsonx"}), 1);
    EXPECT_EQ(parse({"-s", "h", "--ipv6=1"}), 1);

    // The first request on the line wins, so --hel before --version asks for help. The scan still
    // has to know which options take a word, or it would take the --help after -6 for a request.
    // The short -h is not a help request.
    const struct {
        std::vector<std::string> words;
        EarlyRequest request;
    } rows[] = {
        {{"--help"}, EarlyRequest::kHelp},
        {{"-s", "h", "--vers"}, EarlyRequest::kVersion},
        {{"--hel", "--version"}, EarlyRequest::kHelp},
        {{"-x", "-l", "1", "--version"}, EarlyRequest::kVersion},  // whatever else is wrong
        {{"-6", "--help"}, EarlyRequest::kNone},                    // -6's word
        {{"-h", "x", "-s", "h"}, EarlyRequest::kNone},
        {{}, EarlyRequest::kNone},
    };
    for (const auto &row : rows) {
        std::vector<std::string> all = row.words;
        all.insert(all.begin(), "client");
        ArgumentVector args(all);
        // On failure this prints the row's last word; for the empty row that is the program name,
        // so back() always has an element.
        EXPECT_EQ(early_request(args.argc(), args.argv()), row.request) << all.back();
    }
}

}  // namespace

namespace {

TEST(ClientStampOptions, LengthsPortsAndTheOptionsStampRefuses) {
    // With --stamp the default length is 44 instead of 160, and the accepted lengths are 44 or 48
    // and up: the octets past the 44 of the base packet have to hold at least a TLV header of 4.
    // Options that belong to the TWAMP control connection, such as -a or --key-file, are refused
    // whether they come before or after --stamp.
    const struct {
        std::vector<std::string> words;
        int result;
        // Refused rows carry 0 in this field and the next, which the loop does not compare for
        // them.
        uint16_t payload_len;  // when accepted
        uint16_t stamp_port;
    } rows[] = {
        {{"-s", "h", "--stamp"}, 0, 44, 862},
        {{"-l", "44", "--stamp", "-s", "h"}, 0, 44, 862},  // -l before --stamp counts too
        {{"-s", "h", "--stamp", "-l", "48"}, 0, 48, 862},
        {{"-s", "h", "--stamp", "-l", "1472"}, 0, 1472, 862},
        {{"-s", "h", "--stamp", "--stamp-port", "1024"}, 0, 44, 1024},
        {{"-s", "h", "--stamp", "--stamp-port", "862", "-p", "40000", "-d", "10"}, 0, 44, 862},
        {{"-s", "h", "-l", "41"}, 0, 41, 862},  // TWAMP keeps its own lengths
        {{"-s", "h", "--stamp", "-l", "41"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "-l", "43"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "-l", "45"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "-l", "47"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "-l", "1473"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--stamp-port", "863"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--stamp-port", "1023"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--stamp-port", "65536"}, 1, 0, 0},
        {{"-s", "h", "--stamp-port", "5000"}, 1, 0, 0},  // without --stamp
        {{"-s", "h", "--stamp", "-a", "1"}, 1, 0, 0},
        {{"-o", "1", "-s", "h", "--stamp"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "-P", "20000"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--key-file", "keys"}, 1, 0, 0},
        {{"-s", "h", "--key-id", "probe-1", "--stamp"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--max-count", "2048"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--control-timeout", "5"}, 1, 0, 0},
        {{"-s", "h", "--stamp", "--paced", "-i", "5", "--timeout", "100"}, 0, 44, 862},
        {{"--stamp"}, 1, 0, 0},  // no server
    };
    for (const auto &row : rows) {
        std::string trace;
        for (const std::string &word : row.words) {
            trace += word + " ";
        }
        SCOPED_TRACE(trace);
        ASSERT_EQ(parse(row.words), row.result);
        if (row.result == 0) {
            EXPECT_EQ(settings().payload_len, row.payload_len);
            EXPECT_EQ(settings().stamp_port, row.stamp_port);
        }
    }
    // The last row above gave --stamp, so this also shows that the flag does not carry over into a
    // plain parse.
    ASSERT_EQ(parse({"-s", "h"}), 0);
    EXPECT_FALSE(settings().stamp);
}

}  // namespace
