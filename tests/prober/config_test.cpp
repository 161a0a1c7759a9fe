/*
 * Checks how configuration text, configuration files, lists of target files and plain host lists
 * become a Config, and how duration strings are read and printed. Loader calls return an optional:
 * on success the tests compare the resolved targets and modules field by field, on failure they
 * compare the error line, whose file, line and column are part of what is promised. Most cases
 * pass text straight to the loader. The two fixtures instead build a temporary directory for each
 * test, because key files and target files have to exist on disk, and remove it afterwards.
 */
#include "prober/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "prober/duration.h"

namespace {

using std::chrono::milliseconds;

// The name f.yml only supplies the prefix of error messages and the directory for relative paths,
// so no such file has to exist. Credentials is the directory searched for relative key files, and
// tests without keys leave it empty.
std::optional<Config> load(const std::string &text, std::string *error, const std::string &credentials = "") {
    return load_config_text(text, "f.yml", credentials, error);
}

// One refused file: its complete YAML text and the error it must give. The error may go on after
// the message, since the test compares only as many characters as the message has.
struct BadFile {
    const char *text;
    const char *message;  // the whole line, place included
};

// Each text is refused for exactly the reason listed, so a new check placed ahead of an old one
// can change which message a case gets. The buckets cases have no targets either, yet must report
// the bucket: the complaint about an empty file comes after those about values.
TEST(ConfigLoader, RefusesWithFileLineAndColumn) {
    // The column tells what is at fault. A bad value is reported where the value starts: in the
    // interval: 5ms case the key begins at column 24 and the value at 34, so 2:34 is expected. An
    // unknown or duplicate key is reported at the key, and something absent, such as a host, at
    // the start of its mapping, 2:5.
    const BadFile cases[] = {
        {"targetz: []\n", "f.yml:1:1: unknown key 'targetz' (known: defaults, targets, target_files, modules, buckets, probe)"},
        {"targets:\n  - {name: a, host: h, source: here.example}\n",
         "f.yml:2:32: source must be an IPv4 or IPv6 address, not 'here.example'"},
        {"probe:\n  allow: []\n", "f.yml:2:3: unknown key 'allow' in probe (known: allowed_targets)"},
        {"probe:\n  allowed_targets: [10.0.0.0/33]\n",
         "f.yml:2:21: allowed_targets: '10.0.0.0/33' is not ADDRESS/BITS with BITS at most 32 (IPv4) or 128 (IPv6)"},
        {"probe:\n  allowed_targets: [a.example, 'a b']\n",
         "f.yml:2:32: allowed_targets: 'a b' is not an address, ADDRESS/BITS or a host name"},
        {"probe:\n  allowed_targets: 10.0.0.1\n", "f.yml:2:20: allowed_targets must be a list"},
        {"targets:\n  - name: a\n    host: h\n    intervall: 1s\n", "f.yml:4:5: unknown key 'intervall' in a target"},
        {"targets:\n  - name: a\n    host: h\n    name: b\n", "f.yml:4:5: duplicate key 'name' (first at line 2)"},
        {"targets:\n  - {name: a, host: h}\n  - {name: a, host: i}\n",
         "f.yml:3:12: duplicate target name 'a' (first at line 2)"},
        {"targets:\n  - {name: a}\n", "f.yml:2:5: target 'a' needs a host"},
        {"targets:\n  - host: h\n", "f.yml:2:5: a target needs a name"},
        {"targets:\n  - {name: a, host: 'h:862'}\n",
         "f.yml:2:21: host 'h:862' is not a host name or address (the port goes in port:)"},
        {"targets:\n  - {name: a, host: a b}\n", "f.yml:2:21: host 'a b' is not a host name or address"},
        {"targets:\n  - {name: a, host: h, interval: 5ms}\n", "f.yml:2:34: interval must be 10ms to 1m, not 5ms"},
        {"targets:\n  - {name: a, host: h, interval: 1.5s}\n",
         "f.yml:2:34: interval must be a duration such as 250ms, 1s or 5m (10ms to 1m), not '1.5s'"},
        {"defaults:\n  timeout: 61s\n", "f.yml:2:12: timeout must be 10ms to 1m, not 61s"},
        {"targets:\n  - {name: a, host: h, port: 70000}\n",
         "f.yml:2:30: port must be a whole number from 1 to 65535, not '70000'"},
        {"targets:\n  - {name: a, host: h, dscp: -1}\n",
         "f.yml:2:30: dscp must be a whole number from 0 to 63, not '-1'"},
        {"targets:\n  - {name: a, host: h, ipv6: maybe}\n", "f.yml:2:30: ipv6 must be true or false"},
        {"targets:\n  - {name: a, host: h, protocol: udp}\n", "f.yml:2:34: protocol must be twamp or stamp, not 'udp'"},
        {"targets:\n  - {name: a, host: h, labels: {job: x}}\n",
         "f.yml:2:33: label 'job': the prober uses this label name itself"},
        {"targets:\n  - {name: a, host: h, labels: {1site: x}}\n",
         "f.yml:2:33: label '1site': a label name is a letter or '_' followed by letters, digits and '_'"},
        {"defaults:\n  labels: {__name: x}\n",
         "f.yml:2:12: label '__name': names beginning with '__' are Prometheus's own"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, mode: encrypted}\n",
         "f.yml:2:5: mode applies to TWAMP only, not to protocol stamp"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, packet_length: 46}\n",
         "f.yml:2:56: packet_length 46 refused for stamp: "},
        {"targets:\n  - {name: a, host: h, protocol: stamp, reflector: counting}\n",
         "f.yml:2:52: reflector must be stateful or stateless, not 'counting'"},
        {"targets:\n  - {name: a, host: h, reflector: stateful}\n",
         "f.yml:2:35: reflector applies to STAMP only, not to protocol twamp"},
        {"targets:\n  - {name: a, host: h, ssid: 7}\n", "f.yml:2:30: ssid applies to STAMP only, not to protocol twamp"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, ssid: 0}\n",
         "f.yml:2:47: ssid must be a whole number from 1 to 65535, not '0'"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, tlvs: [location, gps]}\n",
         "f.yml:2:58: tlvs: 'gps' is not one of location, timestamp-info, cos=DSCP, direct, follow-up"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, tlvs: [cos=64]}\n",
         "f.yml:2:48: tlvs: 'cos=64' is cos takes a DSCP from 0 to 63 (cos=DSCP)"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, tlvs: [location], packet_length: 44}\n",
         "f.yml:2:74: packet_length 44 refused for stamp: the asked TLVs need 92 octets"},
        {"targets:\n  - {name: a, host: h, protocol: stamp, key_id: x}\n",
         "f.yml:2:5: key_id applies to TWAMP only, not to protocol stamp"},
        {"targets:\n  - {name: a, host: h, packet_length: 40}\n",
         "f.yml:2:39: packet_length 40 is below 41, the shortest packet of this mode"},
        {"targets:\n  - {name: a, host: h, mode: authenticated, packet_length: 100}\n",
         "f.yml:2:60: packet_length 100 is below"},
        {"targets:\n  - {name: a, host: h, mode: authenticated}\n",
         "f.yml:2:5: modes authenticated, encrypted and mixed need key_file"},
        {"targets:\n  - {name: a, host: h, mode: open}\n",
         "f.yml:2:30: mode must be unauthenticated, authenticated, encrypted or mixed, not 'open'"},
        {"buckets: [0.1, 0.1]\ntargets: []\n", "f.yml:1:16: buckets must increase: '0.1' is not above the bucket before"},
        {"buckets: [0.1, -1]\n", "f.yml:1:16: buckets: '-1' is not a number of seconds above 0"},
        {"buckets: [nan]\n", "f.yml:1:11: buckets: 'nan' is not a number of seconds above 0"},
        {"buckets: []\n", "f.yml:1:10: buckets must list 1 to 64 upper bounds"},
        {"targets:\n  - {name: a, host: h, histograms: [round_trip, rtt]}\n",
         "f.yml:2:49: histograms: 'rtt' is none of round_trip, forward_delay, backward_delay, reflector_delay, "
         "round_trip_variation"},
        {"targets:\n  - {name: a, host: h, histograms: [round_trip, round_trip]}\n",
         "f.yml:2:49: histograms: 'round_trip' is listed twice"},
        {"modules:\n  m:\n    labels: {a: b}\n", "f.yml:3:5: unknown key 'labels' in module 'm'"},
        {"modules:\n  m:\n    count: 0\n", "f.yml:3:12: count must be a whole number from 1 to 10000, not '0'"},
        {"targets:\n  - {name: a, host: h, count: 3}\n", "f.yml:2:24: unknown key 'count' in a target"},
        // What the file says is quoted on the one line, control octets escaped.
        {"targets:\n  - {name: a, host: h, \"col\\nour\": 3}\n", "f.yml:2:24: unknown key 'col\\x0aour' in a target"},
        {"defaults:\n  name: x\n", "f.yml:2:3: unknown key 'name' in defaults"},
        {"targets:\n  - name:\n    host: h\n", "f.yml:2:5: name must be a single value"},
        {"targets:\n  - {name: [a], host: h}\n", "f.yml:2:12: name must be a single value"},
        {"targets: {a: b}\n", "f.yml:1:10: targets must be a list"},
        {"- a\n", "f.yml:1:1: the file must be a mapping"},
        {"", "f.yml:1:1: the file has no targets and no modules"},
        {"targets: []\n", "f.yml:1:1: the file has no targets and no modules"},
        {"targets: [\n", "f.yml:2:1: end of sequence flow not found"},
        {"targets:\n  - {name: a, host: h}\n   x: 1\n", "f.yml:3:4: "},
    };
    for (const BadFile &c : cases) {
        // The cases share the assertions below, so the trace adds the YAML text to a failure to
        // show which one broke.
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(load(c.text, &error).has_value());
        // Comparing a prefix lets a case stop before wording it does not pin down, as the
        // packet_length 46 case does after "refused for stamp: ". An error shorter than the
        // message still fails.
        EXPECT_EQ(error.substr(0, std::string(c.message).size()), c.message);
        // An error has to stay on one line even when it quotes the file: the key holding a newline
        // must come out as \x0a.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// Settings are resolved from the target's own entry, then the defaults section, then the built-in
// constants. The text names a key file that is not there and still loads, because neither target
// ends up in a mode that needs it: one overrides mixed with unauthenticated, the other speaks
// STAMP.
TEST(ConfigLoader, DefaultsFillWhatATargetLeavesOut) {
    std::string error;
    const auto config = load(R"(
defaults:
  interval: 250ms
  port: 4000
  mode: mixed
  key_file: keys
  labels: {site: paris, rack: r1}
  histograms: [round_trip, reflector_delay]
  reflector: stateful
buckets: [0.001, 0.01, 1]
targets:
  - name: plain
    host: 192.0.2.1
    mode: unauthenticated
  - name: stamped
    host: 2001:db8::1
    protocol: stamp
    labels: {rack: "", role: core}
    timeout: 1m
    buckets: [0.5]
modules:
  quick: {protocol: stamp, count: 5, reflector: stateless}
  slow: {interval: 1s, timeout: 250ms, dscp: 46}
)",
                             &error);
    // The optional is dereferenced from here on, so an empty one has to end the test, with the
    // loader's error as the explanation.
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->targets.size(), 2u);
    const TargetConfig &plain = config->targets[0];
    EXPECT_EQ(plain.host, "192.0.2.1");
    EXPECT_EQ(plain.packets.protocol, Protocol::kTwamp);
    EXPECT_EQ(plain.packets.port, 4000);
    EXPECT_EQ(plain.packets.mode, kModeUnauthenticated);
    EXPECT_EQ(plain.packets.packet_length, kDefaultTwampLength);
    EXPECT_EQ(plain.packets.receiver_port, kDefaultReceiverPort);
    EXPECT_EQ(plain.interval, milliseconds(250));
    // Neither the target nor the defaults section gives a timeout, so this is the built-in value,
    // unlike the interval of 250ms above, which comes from the defaults.
    EXPECT_EQ(plain.timeout, kDefaultTimeout);
    EXPECT_EQ(plain.labels, (std::map<std::string, std::string>{{"rack", "r1"}, {"site", "paris"}}));
    EXPECT_EQ(plain.histograms, (std::vector{HistogramKind::kRoundTrip, HistogramKind::kReflectorDelay}));
    // The list at the top level of the file serves targets that have none of their own. The
    // stamped target's [0.5] replaces it whole; the two are not merged.
    EXPECT_EQ(plain.buckets, (std::vector{0.001, 0.01, 1.0}));
    EXPECT_EQ(plain.packets.reflector, ReflectorNumbering::kLearned);

    // The defaults' TWAMP mode and key do not apply to a STAMP target, nor
    // their STAMP reflector to a TWAMP one; an empty label value removes the
    // default's label.
    const TargetConfig &stamped = config->targets[1];
    EXPECT_EQ(stamped.packets.protocol, Protocol::kStamp);
    EXPECT_EQ(stamped.packets.packet_length, 44);
    EXPECT_EQ(stamped.packets.mode, kModeUnauthenticated);
    EXPECT_EQ(stamped.packets.key_file, "");
    // One minute is the top of the accepted range and is itself allowed; the refusal cases above
    // cover 61s.
    EXPECT_EQ(stamped.timeout, milliseconds(60'000));
    EXPECT_EQ(stamped.labels, (std::map<std::string, std::string>{{"role", "core"}, {"site", "paris"}}));
    EXPECT_EQ(stamped.buckets, (std::vector{0.5}));
    EXPECT_EQ(stamped.packets.reflector, ReflectorNumbering::kStateful);

    ASSERT_EQ(config->modules.size(), 2u);
    // Modules do not take over the defaults section. Quick leaves out interval and port and is
    // expected to have the probe constants, not the 250ms and 4000 written under defaults. Slow
    // gives no mode, and would need the key file if it inherited mixed.
    const ModuleConfig &quick = config->modules.at("quick");
    EXPECT_EQ(quick.packets.protocol, Protocol::kStamp);
    EXPECT_EQ(quick.count, 5u);
    EXPECT_EQ(quick.packets.reflector, ReflectorNumbering::kStateless);
    EXPECT_EQ(quick.interval, kDefaultProbeInterval);
    EXPECT_EQ(quick.packets.port, kDefaultTargetPort);
    const ModuleConfig &slow = config->modules.at("slow");
    EXPECT_EQ(slow.count, kDefaultProbeCount);
    EXPECT_EQ(slow.interval, milliseconds(1000));
    // A timeout shorter than the interval, here 250ms against 1s, is accepted.
    EXPECT_EQ(slow.timeout, milliseconds(250));
    EXPECT_EQ(slow.packets.dscp, 46);
}

// The whole struct is compared, so the values a default-constructed TargetConfig holds and those
// the loader fills in must agree. A default changed in only one of the two places fails here.
TEST(ConfigLoader, TargetWithNothingButNameAndHostHasTheDefaults) {
    std::string error;
    const auto config = load("targets:\n  - {name: a, host: h}\n", &error);
    ASSERT_TRUE(config) << error;
    TargetConfig expected;
    expected.name = "a";
    expected.host = "h";
    EXPECT_EQ(config->targets.at(0), expected);
    // The thresholds people alert on are bounds, so a quantile is never
    // interpolated across one of them.
    EXPECT_EQ(expected.buckets,
              (std::vector{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0}));
    EXPECT_EQ(expected.histograms, (std::vector{HistogramKind::kRoundTrip}));
    EXPECT_EQ(expected.packets.reflector, ReflectorNumbering::kLearned);
}

// A private directory with a key file of mode 0600 (and one readable by all).
class KeyFiles : public ::testing::Test {
protected:
    // The four files cover the cases a key file can present: several keys, a single key, a file
    // others may read, and a STAMP key. A fatal failure in here makes gtest skip the test body, so
    // tests can rely on the directory and files being there.
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/prober-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write("keys", "alpha first-secret\nbeta second-secret\n", 0600);
        write("one", "solo the-secret\n", 0600);
        write("open", "solo the-secret\n", 0644);
        write("stamp", "0102030405060708090a0b0c0d0e0f10\n", 0600);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string &name, const std::string &text, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary that is closed, and so flushed, at the end of this statement.
        // The text is therefore on disk before chmod sets the mode, which is set explicitly so
        // that the umask has no say in it.
        std::ofstream(path) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    std::string dir_;
};

// Both loads must find the same key file by different routes. First there is no credentials
// directory and the configuration's own path leads to dir_; then the path points elsewhere and the
// credentials directory leads there. Neither prober.yml exists: only the directory part of its
// name matters.
TEST_F(KeyFiles, RelativeKeyFileIsTheCredentialsDirectorysElseTheFilesDirectorys) {
    const std::string text = "targets:\n  - {name: a, host: h, mode: encrypted, key_file: keys, key_id: beta}\n";
    std::string error;
    auto config = load_config_text(text, dir_ + "/prober.yml", "", &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->targets[0].packets.key_file, dir_ + "/keys");
    EXPECT_EQ(config->targets[0].packets.key_id, "beta");
    config = load_config_text(text, "elsewhere/prober.yml", dir_, &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->targets[0].packets.key_file, dir_ + "/keys");
}

TEST_F(KeyFiles, StampTargetsTakeTheClientsKeySsidAndTlvs) {
    std::string error;
    const auto config = load("targets:\n  - {name: a, host: h, protocol: stamp, key_file: stamp, ssid: 7, "
                             "tlvs: [location, cos=46, direct, follow-up, timestamp-info]}\n",
                             &error, dir_);
    ASSERT_TRUE(config) << error;
    const PacketSettings &p = config->targets[0].packets;
    EXPECT_EQ(p.key_file, dir_ + "/stamp");
    // Nothing in the text asks for authentication; giving a STAMP target a key file is what turns
    // it on.
    EXPECT_TRUE(p.stamp.authenticated);
    EXPECT_EQ(p.stamp.ssid, 7);
    EXPECT_TRUE(p.stamp.location && p.stamp.direct && p.stamp.follow_up && p.stamp.timestamp_info);
    EXPECT_EQ(p.stamp.cos, 46);
    // Long enough by default for the authenticated base, the TLVs and the HMAC TLV.
    EXPECT_EQ(p.packet_length, stamp_extension_length(p.stamp));
    EXPECT_GT(p.packet_length, 112);

    // A TWAMP key file is no STAMP key.
    EXPECT_FALSE(load("targets:\n  - {name: a, host: h, protocol: stamp, key_file: one}\n", &error, dir_));
    // Column 51 is where the value "one" starts. The reason that follows the path is left open by
    // the prefix comparison.
    const std::string refused = "f.yml:2:51: Key file " + dir_ + "/one";
    EXPECT_EQ(error.substr(0, refused.size()), refused);
}

TEST_F(KeyFiles, KeyProblemsAreRefusedWhereTheFileNamesThem) {
    // The tail is appended after "mode: authenticated, " and so starts at column 45. That puts the
    // key_file value at column 55 and, in the first case, the key_id value at 69. With several
    // keys and no key_id the complaint points at the key_file value.
    const struct {
        std::string tail;
        std::string message;
    } cases[] = {
        {"key_file: keys, key_id: gamma}", "f.yml:2:69: key_id 'gamma' is not in " + dir_ + "/keys"},
        {"key_file: keys}", "f.yml:2:55: " + dir_ + "/keys holds 2 keys: name one with key_id"},
        {"key_file: open}", "f.yml:2:55: Key file " + dir_ + "/open"},
        {"key_file: none}", "f.yml:2:55: Key file " + dir_ + "/none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tail);
        std::string error;
        EXPECT_FALSE(load("targets:\n  - {name: a, host: h, mode: authenticated, " + c.tail + "\n", &error, dir_));
        EXPECT_EQ(error.substr(0, c.message.size()), c.message);
    }
    std::string error;
    // A file holding a single key needs no key_id, and the setting stays empty; the loader does
    // not fill in the name it found.
    const auto config = load("targets:\n  - {name: a, host: h, mode: authenticated, key_file: one}\n", &error, dir_);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->targets[0].packets.key_id, "");
}

// A file that cannot be opened has no line or column to report, so the error is just the path and
// the system's text for the errno.
TEST(ConfigLoader, MissingFileGivesItsErrno) {
    std::string error;
    EXPECT_FALSE(load_config_file("/nonexistent/prober.yml", "", &error));
    EXPECT_EQ(error, "/nonexistent/prober.yml: No such file or directory");
}

// Ties the example to the loader: renaming a key in the loader, or dropping the example's targets,
// its twamp module or its limit on probe targets, fails here.
TEST(ConfigLoader, ShippedExampleLoads) {
    std::string error;
    const auto config = load_config_file(EXAMPLE_CONFIG, "", &error);
    ASSERT_TRUE(config) << error;
    EXPECT_FALSE(config->targets.empty());
    EXPECT_EQ(config->modules.count("twamp"), 1u);
    // The safe form: /probe limited to this machine.
    EXPECT_EQ(config->probe.allowed_targets, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
}

// Equality has to reach the nested packet settings: dscp is the only difference in the second
// target, while the first, written identically in both texts, must stay equal.
TEST(ConfigLoader, ChangedTargetComparesUnequal) {
    std::string error;
    const auto before = load("targets:\n  - {name: a, host: h}\n  - {name: b, host: i}\n", &error);
    const auto after = load("targets:\n  - {name: a, host: h}\n  - {name: b, host: i, dscp: 1}\n", &error);
    ASSERT_TRUE(before && after) << error;
    EXPECT_EQ(before->targets[0], after->targets[0]);
    EXPECT_NE(before->targets[1], after->targets[1]);
}

// The name keeps the argument exactly as typed, port and brackets included, while host and port
// are taken apart: "[2001:db8::2]:862" gives the host 2001:db8::2. Names must be unique, so a
// repeated argument is refused, and port 0 makes the whole argument malformed.
TEST(ConfigFromHosts, EachHostATwampTargetNamedAsWritten) {
    std::string error;
    const auto config = config_from_hosts({"example.net", "192.0.2.7:4000", "[2001:db8::2]:862"}, &error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->targets.size(), 3u);
    EXPECT_EQ(config->targets[1].name, "192.0.2.7:4000");
    EXPECT_EQ(config->targets[1].host, "192.0.2.7");
    EXPECT_EQ(config->targets[1].packets.port, 4000);
    EXPECT_EQ(config->targets[2].host, "2001:db8::2");
    EXPECT_EQ(config->targets[0].packets.protocol, Protocol::kTwamp);
    EXPECT_FALSE(config_from_hosts({"a", "a"}, &error));
    EXPECT_EQ(error, "'a' is given twice");
    EXPECT_FALSE(config_from_hosts({"a:0"}, &error));
    EXPECT_EQ(error, "'a:0' is not HOST, HOST:PORT or [ADDRESS]:PORT");
}

// Units run from large to small and each appears at most once, so 5s1m and 1s1s are refused; only
// 0 may go without a unit. For example 1h30m is 3,600,000 + 1,800,000 = 5,400,000 ms. A year
// counts as 365 days, which in milliseconds no longer fits 32 bits. The count in the last case
// fits 64 bits but its product with a year does not, and it must be refused, not wrapped.
TEST(Duration, PrometheusForm) {
    const struct {
        const char *text;
        std::optional<int64_t> ms;
    } cases[] = {
        {"250ms", 250}, {"1s", 1000},   {"5m", 300'000}, {"1h30m", 5'400'000}, {"1m5ms", 60'005},
        {"0", 0},       {"2d", 172'800'000}, {"1w", 604'800'000}, {"1y", 31'536'000'000},
        {"", std::nullopt}, {"1.5s", std::nullopt}, {"s", std::nullopt}, {"1", std::nullopt},
        {"5s1m", std::nullopt}, {"1s1s", std::nullopt}, {"1us", std::nullopt}, {"-1s", std::nullopt},
        {" 1s", std::nullopt}, {"99999999999999999y", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = parse_duration(c.text);
        // Must be fatal: once both sides agree on having a value, the expected one can be
        // dereferenced below.
        ASSERT_EQ(value.has_value(), c.ms.has_value());
        if (value) {
            EXPECT_EQ(*value, milliseconds(*c.ms));
        }
    }
    EXPECT_EQ(duration_text(milliseconds(60'000)), "1m");
    // 61,010 ms is 60,000 + 1,000 + 10. Units that come to zero are left out, which is why the
    // line above gives 1m alone.
    EXPECT_EQ(duration_text(milliseconds(61'010)), "1m1s10ms");
}

}  // namespace

namespace {

// A directory of target files in Prometheus's file_sd format, YAML and JSON.
class TargetFiles : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart. Tests within one process
    // get the same path, so each depends on TearDown having emptied it. The sites directory is
    // made here because opening a stream for writing does not create directories.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("pathecho-target-files-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_ / "sites");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Replaces the content of an existing file, which lets a test rewrite one file for each case.
    // The temporary stream is closed before the function returns, so the loader sees the full
    // text.
    void write(const std::string &name, const std::string &text) { std::ofstream(dir_ / name) << text; }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// Targets written in the configuration come first, then those of the target files in the order of
// the patterns: one named, two from a.yml, one from b.json, four in all. An empty file, a
// directory that matches and a pattern that matches nothing add no targets and are not errors.
TEST_F(TargetFiles, EveryMatchingFileGivesTargetsWithTheDefaultsAndTheirLabels) {
    write("sites/a.yml", "- targets: [203.0.113.1, '203.0.113.2:4000']\n  labels: {site: paris, __meta_x: y}\n");
    write("sites/b.json", R"([{"targets": ["reflector.example"], "labels": {"site": "oslo", "role": "core"}}])");
    write("sites/c.txt", "- targets: [203.0.113.9]\n");  // not matched
    write("sites/empty.yml", "");
    std::filesystem::create_directories(dir_ / "sites/dir.yml");  // matched, not a file: left alone
    write("prober.yml", "defaults:\n  protocol: stamp\n  port: 8620\n  interval: 100ms\n  labels: {role: edge}\n"
                        "targets:\n  - {name: named, host: 203.0.113.50}\n"
                        "target_files: ['sites/*.yml', 'sites/*.json', 'nothing/*.yml']\n");
    std::string error;
    const auto config = load_config_file(path("prober.yml"), "", &error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->targets.size(), 4u);
    EXPECT_EQ(config->targets[0].name, "named");
    const TargetConfig &one = config->targets[1];
    EXPECT_EQ(one.name, "203.0.113.1");
    EXPECT_EQ(one.host, "203.0.113.1");
    EXPECT_EQ(one.packets.protocol, Protocol::kStamp);
    EXPECT_EQ(one.packets.port, 8620);
    EXPECT_EQ(one.interval, milliseconds(100));
    // The group's site joins the role from the defaults, and the label beginning with __meta_ is
    // dropped. In b.json the group has a role of its own, which wins over the default's edge.
    EXPECT_EQ(one.labels, (std::map<std::string, std::string>{{"role", "edge"}, {"site", "paris"}}));
    EXPECT_EQ(config->targets[2].name, "203.0.113.2:4000");
    // A port written with the target beats the 8620 of the defaults, which the target before it
    // received.
    EXPECT_EQ(config->targets[2].packets.port, 4000);
    EXPECT_EQ(config->targets[3].name, "reflector.example");
    EXPECT_EQ(config->targets[3].labels, (std::map<std::string, std::string>{{"role", "core"}, {"site", "oslo"}}));
    // The Config keeps the patterns as patterns, including the one without a match, and not the
    // files they found. Relative ones are resolved against the configuration file's directory.
    EXPECT_EQ(config->target_files.size(), 3u);
    EXPECT_EQ(config->target_files[0], path("sites/*.yml"));
}

// Both loopback entries go, with or without a port, and without an error, so one list can be
// shared by machines that appear in it themselves. One target of three remains.
TEST_F(TargetFiles, ThisMachinesOwnAddressesAreLeftOut) {
    write("sites/mesh.yml", "- targets: [127.0.0.1, '[::1]:862', 203.0.113.1]\n");
    write("prober.yml", "target_files: [sites/mesh.yml]\n");
    std::string error;
    const auto config = load_config_file(path("prober.yml"), "", &error);
    ASSERT_TRUE(config) << error;
    ASSERT_EQ(config->targets.size(), 1u);
    EXPECT_EQ(config->targets[0].name, "203.0.113.1");
}

TEST_F(TargetFiles, ErrorsNameTheTargetFileLineAndColumn) {
    write("prober.yml", "targets:\n  - {name: 203.0.113.1, host: 203.0.113.1}\ntarget_files: [t.yml]\n");
    const struct {
        const char *text;
        const char *message;  // after the target file's path
    } cases[] = {
        {"targets: [a]\n", ":1:1: a target file is a list of groups with targets and labels"},
        {"- labels: {a: b}\n", ":1:3: a group needs targets"},
        {"- targets: [a]\n  colour: red\n", ":2:3: unknown key 'colour' in a group (known: targets, labels)"},
        {"- targets: ['a b']\n", ":1:13: target 'a b' is not HOST, HOST:PORT or [ADDRESS]:PORT"},
        {"- targets: [x]\n  labels: {job: x}\n", ":2:12: label 'job': the prober uses this label name itself"},
        {"- targets: [203.0.113.1]\n", ":1:13: target '203.0.113.1' is named twice"},
        {"- targets: [x, y, x]\n", ":1:19: target 'x' is named twice"},
        {"- targets: [x\n", ":2:1: end of sequence flow not found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write("t.yml", c.text);
        std::string error;
        EXPECT_FALSE(load_config_file(path("prober.yml"), "", &error));
        // Compares the complete error, unlike the prefix checks above. The place is that of the
        // target file and not of prober.yml which lists it; for a repeated name it is the later
        // occurrence, so [x, y, x] gives column 19 and not 13.
        EXPECT_EQ(error, path("t.yml") + c.message);
    }
}

}  // namespace
