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
    all.insert(all.begin(), "client");
    static std::unique_ptr<ArgumentVector> kept;
    kept = std::make_unique<ArgumentVector>(std::move(all));
    testing::internal::CaptureStderr();  // getopt's complaints, the -n / -m lines
    const int result = parse_options(kept->argc(), kept->argv());
    testing::internal::GetCapturedStderr();
    return result;
}

struct Accepted {
    std::vector<std::string> words;
    uint32_t authmode;
    uint8_t snd_tos;
    uint16_t otbr;
};

TEST(ClientOptions, LaterOptionsOverwriteEarlierOnesAndTosKeepsNoEcnCe) {
    const Accepted rows[] = {
        {{"-s", "h", "-a", "1", "-o", "5"}, 33, 0, 5},
        {{"-s", "h", "-o", "5", "-a", "1"}, 1, 0, 5},
        {{"-s", "h", "-d", "46"}, 1, 184, 0},
        {{"-s", "h", "-d", "46", "-t", "0"}, 1, 0, 0},
        {{"-s", "h", "-t", "3"}, 1, 2, 0},
        {{"-s", "h", "-t", "7"}, 1, 6, 0},
        {{"-s", "h", "-t", "1"}, 1, 1, 0},
        {{"-s", "h", "-t", "256"}, 1, 0, 0},
        {{"-s", "h", "-t", "-1"}, 1, 254, 0},
        {{"-s", "h", "-a", "511"}, 511, 0, 0},
        {{"-s", "h", "-a", "abc"}, 0, 0, 0},
    };
    for (const Accepted &row : rows) {
        SCOPED_TRACE(row.words[2] + " " + row.words[3]);
        ASSERT_EQ(parse(row.words), 0);
        EXPECT_EQ(settings().authmode, row.authmode);
        EXPECT_EQ(settings().snd_tos, row.snd_tos);
        EXPECT_EQ(settings().otbr, row.otbr);
    }
}

TEST(ClientOptions, RangeChecks) {
    const struct {
        std::vector<std::string> words;
        int result;
    } rows[] = {
        {{"-s", "h", "-l", "41"}, 0},       {{"-s", "h", "-l", "1472"}, 0},
        {{"-s", "h", "-l", "40"}, 1},       {{"-s", "h", "-l", "1473"}, 1},
        {{"-s", "h", "-l", "65577"}, 0},  // 65536 + 41, kept in 16 bits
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
    ASSERT_EQ(parse({"-v", "-6", "x", "-s", "::1", "stray", "-n", "3", "-m", "20", "-l", "65577", "-i", "100"}), 0);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    EXPECT_STREQ(settings().server_name, "::1");
    EXPECT_EQ(settings().test_sessions_no, 3);
    EXPECT_EQ(settings().test_sessions_msg, 20u);
    EXPECT_EQ(settings().payload_len, 41);
    EXPECT_EQ(settings().interv_msg, 100u);
    EXPECT_EQ(verbose, 1);

    ASSERT_EQ(parse({"-s", "h"}), 0);
    EXPECT_EQ(settings().socket_family, AF_INET);
    EXPECT_EQ(settings().test_sessions_msg, 1u);
    EXPECT_EQ(settings().payload_len, 160);
    EXPECT_EQ(settings().port_send, 30000);
    EXPECT_EQ(settings().port_recv, 20000);
    EXPECT_EQ(verbose, 0);
}

TEST(ClientOptions, CountRefusalsPrintTheirPerrorLine) {
    std::string words_n[] = {"client", "-s", "h", "-n", "0"};
    std::string words_m[] = {"client", "-s", "h", "-m", "99999999999"};
    for (auto *words : {words_n, words_m}) {
        char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_options(5, argv), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind(words == words_n ? "strtol: " : "client: ", 0), 0u) << err;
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
    ASSERT_EQ(parse({"-s", "h", "--js"}), 0);
    EXPECT_TRUE(settings().json);
    EXPECT_EQ(settings().socket_family, AF_INET);
    // -6 still takes a word, a long option included.
    ASSERT_EQ(parse({"-s", "h", "-6", "--json"}), 0);
    EXPECT_FALSE(settings().json);
    EXPECT_EQ(settings().socket_family, AF_INET6);
    EXPECT_EQ(parse({"-s", "h", "--jsonx"}), 1);
    EXPECT_EQ(parse({"-s", "h", "--ipv6=1"}), 1);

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
        EXPECT_EQ(early_request(args.argc(), args.argv()), row.request) << all.back();
    }
}

}  // namespace

namespace {

TEST(ClientStampOptions, LengthsPortsAndTheOptionsStampRefuses) {
    const struct {
        std::vector<std::string> words;
        int result;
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
    ASSERT_EQ(parse({"-s", "h"}), 0);
    EXPECT_FALSE(settings().stamp);
}

}  // namespace
