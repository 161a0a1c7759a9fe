// The real client's refusals: they end before any socket is opened.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

namespace {

// Runs the client binary as a child process with chosen arguments and compares its exit status,
// standard output and standard error with fixed expectations. The constant below holds the short
// help text, which refusals print last on standard error. The cases cover refused arguments,
// failed look-ups and connections, help and version output, the JSON object of a failed run, and
// the refusal to run as root. Tests whose arguments can reach a look-up or a connection enter a
// private network before they start the client, so the result does not depend on the machine's own
// network.
const std::string kUsage =
    "Usage: pathecho-client [options]\n"
    "\nWhere \"options\" are:\n"
    "   -s  server      The TWAMP server IP [Mandatory]\n"
    "   -a  authmode    Default Unauthenticated\n"
    "   -p  port_sender The minimum Test port sender (>1023)\n"
    "   -P  port_recv   The minimum Test port receiver (>1023)\n"
    "   -n  test_sess   The number of Test sessions\n"
    "   -m  no_test_msg The number of Test packets per Test session\n"
    "   -l  payload_len The length of Test packets in bytes (>40 <1473)\n"
    "   -t  snd_tos     The TOS value for Test packets (<256)\n"
    "   -d  snd_tos     The DSCP value for Test packets (<64)\n"
    "   -o  otbr        2 Octets to be reflected value in Reflected Mode (<65536)\n"
    "   -i  interval    The interval between Test packets [ms] (<=10000)\n"
    "   -6              Use IPv6 if this option is defined. Otherwise, Ipv4 will be used.\n"
    "   -v              Verbose mode to give diagnostic info on protocol steps.\n"
    "   -h  word        Prints this help message and exits\n";

// Table-driven: a row gives the arguments, the start of standard error, and whether the help text
// ends it. Exit status 1 and an empty standard output are common to all rows, so they are not
// columns.
TEST(ClientCommandLine, RefusalsPrintTheirLinesAndExitWithStatusOne) {
    const struct {
        std::vector<std::string> args;
        std::string err_start;  // what standard error starts with
        // False marks runs that got past the command line and failed at the look-up or the
        // connection: these must print exactly one line and no help text.
        bool usage_follows;
    } rows[] = {
        {{}, "", true},
        {{"-h", "x"}, "", true},
        {{"-v"}, "", true},  // no -s: the help text, no look-up
        {{"-s", "127.0.0.1", "-l", "40"}, "", true},
        {{"--json", "-s", "127.0.0.1", "-l", "40"}, "", true},  // a refused command line: no JSON
        {{"-s", "127.0.0.1", "-6"}, "pathecho-client: option requires an argument", true},
        // The option, the value and what is accepted; never "Success".
        {{"-n", "0", "-s", "127.0.0.1"}, "-n 0 refused: 1 to 65535\n", true},
        {{"-s", "127.0.0.1", "-n", "65536"}, "-n 65536 refused: 1 to 65535\n", true},
        {{"-s", "127.0.0.1", "-m", "0"}, "-m 0 refused: 1 to 4294967295\n", true},
        {{"-s", "127.0.0.1", "-m", "4294967296"}, "-m 4294967296 refused: 1 to 4294967295\n", true},
        {{"-s", "127.0.0.1", "-l", "65577"}, "-l 65577 refused: 41 to 1472\n", true},
        // An IPv6 literal is measured over IPv6 (nothing listens here).
        {{"-s", "::1"}, "Error connecting", false},
        // Words that are not options are named, not ignored.
        {{"-s", "127.0.0.1", "1000", "packets"}, "Not an option: 1000 packets\n", true},
        {{"-q", "-v", "-s", "127.0.0.1"}, "-q and -v cannot be used together\n", true},
        {{"-6", "x", "-s", "127.0.0.1"}, "Error, no such host: 127.0.0.1:862: ", false},  // no IPv6 address
        {{"--ipv6", "-s", "127.0.0.1"}, "Error, no such host: 127.0.0.1:862: ", false},
        {{"--stamp", "--stamp-port", "5000", "-6", "x", "-s", "127.0.0.1"}, "Error, no such host: 127.0.0.1:5000: ",
         false},
        {{"-6", "--help"}, "", true},  // --help is -6's word: the run has no server
        {{"--stamp", "-s", "127.0.0.1", "-a", "1"},
         "-a cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n", true},
        {{"-o", "7", "--stamp", "-s", "127.0.0.1"},
         "-o cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n", true},
        {{"--stamp", "-s", "127.0.0.1", "-P", "20000"},
         "-P cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n", true},
        {{"--stamp", "-s", "127.0.0.1", "--key-file", "keys", "-a", "1"},
         "--key-file cannot be used with --stamp: STAMP has no TWAMP-Control to carry it\n", true},
        {{"--stamp", "-s", "127.0.0.1", "-l", "43"},
         "-l 43 refused with --stamp: shorter than the 44-octet STAMP packet\n", true},
        {{"--stamp", "-s", "127.0.0.1", "-l", "46"},
         "-l 46 refused with --stamp: no room for a TLV header after the 44-octet STAMP packet (45 to 47)\n", true},
        {{"--stamp", "-s", "127.0.0.1", "--stamp-port", "80"}, "--stamp-port 80 refused: 862, or 1024 to 65535\n",
         true},
        {{"-s", "127.0.0.1", "--stamp-port", "5000"}, "--stamp-port needs --stamp\n", true},
    };
    std::string error;
    // Must precede the loop, and a failure here ends the test, so no row runs on the machine's own
    // network.
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;  // nothing listens on ::1 port 862
    const std::string binary = harness::staged_binary(CLIENT_BINARY);
    for (const auto &row : rows) {
        // The joined arguments label any failure below, since all rows share the same assertions.
        std::string trace;
        for (const std::string &word : row.args) {
            trace += word + " ";
        }
        SCOPED_TRACE(trace);
        const harness::Finished done = harness::run_to_exit(binary, row.args);
        // The status means something only after a normal exit. A failure here ends the whole test,
        // so the remaining rows do not run.
        ASSERT_TRUE(done.exited);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err.rfind(row.err_start, 0), 0u) << done.err;
        if (row.usage_follows) {
            // Nothing may follow the help text, but text between the expected start and the help
            // text goes unchecked.
            EXPECT_TRUE(done.err.ends_with(kUsage)) << done.err;
        } else {
            // The first newline must be the last character, which means exactly one line. On empty
            // output both sides would equal npos, so it is the prefix check above that rejects a
            // silent failure.
            EXPECT_EQ(done.err.find('\n'), done.err.size() - 1) << done.err;
        }
    }
}

// "--hel" also shows that an unambiguous abbreviation of a long option is accepted, and that help
// wins although -s names a server.
TEST(ClientCommandLine, HelpAndVersionOnStandardOutputBeforeTheRootCheck) {
    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    const std::string binary = harness::staged_binary(CLIENT_BINARY);
    // The first pass uses the default options, the second runs as root; both must give the same
    // result, unlike the root test at the end.
    for (const harness::RunOptions &options : {harness::RunOptions{}, as_root}) {
        const harness::Finished help = harness::run_to_exit(binary, {"-s", "h", "--hel"}, options);
        ASSERT_TRUE(help.exited);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // Each fragment is searched for on its own, so order is not checked. The trailing space
        // matters: "--stamp " cannot be satisfied by "--stamp-port", nor "-v " by "--version".
        for (const char *part : {"-s NAME", "-a MODE", "-p PORT", "-P PORT", "-n COUNT", "-m COUNT", "-l OCTETS",
                                 "-t TOS", "-d DSCP", "-o OCTETS", "-i MSEC", "-6 WORD", "-v ", "-h WORD",
                                 "--ipv6", "--json", "--help", "--version", "--stamp ", "--stamp-port PORT",
                                 "(default 862)", "with --stamp 44)", "--paced", "--timeout MSEC", "--control-timeout SECONDS", "--report-every SECONDS", "(default 1)", "(default 160;",
                                 "(default 0: no pause)", "(default 30000)", "(default 20000)", "rtt_ms",
                                 "-q, --quiet", "Exit status: 0 when"}) {
            EXPECT_NE(help.out.find(part), std::string::npos) << part;
        }
        // It fits a terminal of 80 columns.
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), 80u) << line;
        }
        const harness::Finished version = harness::run_to_exit(binary, {"--version"}, options);
        ASSERT_TRUE(version.exited);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "pathecho-client 1.0.0\n");
        EXPECT_EQ(version.err, "");
    }
    const harness::Finished unknown = harness::run_to_exit(binary, {"-s", "h", "--frobnicate"});
    ASSERT_TRUE(unknown.exited);
    EXPECT_EQ(unknown.status, 1);
    // Whole-text equality: one line naming the option, then the help text and nothing else.
    EXPECT_EQ(unknown.err, "pathecho-client: unrecognized option '--frobnicate'\n" + kUsage);
}

// The octets FF and FE never occur in valid UTF-8. Standard error must repeat them raw, while the
// JSON object must carry replacements to stay parseable.
TEST(ClientCommandLine, JsonRunObjectOfAFailedLookUpReplacesInvalidUtf8) {
    // The look-up fails at once and stays on this machine: a name under the
    // reserved "invalid" domain (RFC 6761), asked from a private network
    // that no name server is reachable from.
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    // The escape \xfe ends only because the next letter, n, is not a hexadecimal digit; a name
    // continuing with a to f would change the octet.
    const harness::Finished done =
        harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), {"--json", "-s", "bad\xff\xfename.invalid"});
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 1);
    // Stops before the resolver's reason, whose wording is not fixed here. Its length, 21 + 17 + 6
    // = 44 octets, is used below to cut that reason out of standard error, without the final
    // newline, for comparison with the JSON "failure" text.
    const std::string line_start = "Error, no such host: bad\xff\xfename.invalid:862: ";
    EXPECT_EQ(done.err.rfind(line_start, 0), 0u) << done.err;
    ASSERT_TRUE(done.out.ends_with("\n")) << done.out;
    ASSERT_EQ(done.out.find('\n'), done.out.size() - 1) << done.out;  // one line
    const nlohmann::json run = nlohmann::json::parse(done.out);
    EXPECT_EQ(run["type"], "run");
    // Two bad octets give two replacements of three octets each, so the 17-octet name becomes 21
    // octets long.
    EXPECT_EQ(run["server_name"], "bad\xef\xbf\xbd\xef\xbf\xbdname.invalid");  // each invalid octet a U+FFFD
    // The same line, each invalid octet of the name a U+FFFD there too.
    EXPECT_EQ(run["failure"], "Error, no such host: bad\xef\xbf\xbd\xef\xbf\xbdname.invalid:862: " +
                                  done.err.substr(line_start.size(), done.err.size() - 1 - line_start.size()));
    // Must agree with the process's own exit status checked above.
    EXPECT_EQ(run["exit_status"], 1);
    EXPECT_EQ(run["sessions_accepted"], 0);
    EXPECT_TRUE(run["server_address"].is_null());
}

// These arguments would otherwise lead to different results, such as help text or a JSON object.
// Getting the same single line and an empty standard output for all of them shows that the root
// check comes first.
TEST(ClientCommandLine, RootIsRefusedBeforeAnythingElse) {
    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    // The first element spells out its type because the list's element type is deduced from it;
    // the bare braces after it cannot supply one.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"-h", "x"}, {"-s", "127.0.0.1"}, {"--json", "-s", "127.0.0.1"}}) {
        const harness::Finished done = harness::run_to_exit(harness::staged_binary(CLIENT_BINARY), args, as_root);
        ASSERT_TRUE(done.exited);
        EXPECT_EQ(done.status, 1);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.err, "pathecho-client should not be run as root\n");
    }
}

}  // namespace
