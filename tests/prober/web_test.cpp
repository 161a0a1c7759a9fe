// The real prober's HTTP side as its users meet it, through curl and a real
// Prometheus: TLS with client certificates and bcrypt basic auth from a
// web config file, /probe refused outside probe: allowed_targets, the
// lifecycle paths, and the log lines in both formats.
#include <gtest/gtest.h>
#include <crypt.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/dashboard.h"
#include "tests/prober/prober_http.h"
#include "tests/prober/prometheus_scrape.h"

namespace {

using namespace std::chrono_literals;

// The port can be fixed because SetUp enters a private network first. Several configurations and
// arguments below spell out 9862 and must change along with it.
constexpr uint16_t kMetricsPort = 9862;
constexpr const char *kPassword = "correct horse";

struct CurlResult {
    // Stays -1 when curl did not exit by itself, which keeps that case apart from curl's own exit
    // codes.
    int exit_status = -1;
    int http_status = 0;  // 0: no HTTP answer
    std::string body;
};

// For the system's tools, curl and the shell. The prober and the server are started with default
// options instead.
harness::RunOptions as_root() {
    harness::RunOptions options;
    options.uid = 0;
    options.gid = 0;
    options.stage = false;
    return options;
}

// curl with `args`, the body into a file and the status on stdout.
CurlResult curl(const std::string &dir, std::vector<std::string> args) {
    const std::string body = dir + "/body";
    // Without this, a curl that gets no answer would leave the body of an earlier call to be read
    // as its own.
    unlink(body.c_str());
    // curl's own limit of 15 seconds is shorter than the harness's 20, so a hanging request
    // normally ends with curl's exit status and error text rather than with a killed process.
    args.insert(args.begin(), {"-sS", "--max-time", "15", "-o", body, "-w", "%{http_code}"});
    const harness::Finished run = harness::run_to_exit("/usr/bin/curl", args, as_root(), 20000ms);
    CurlResult result;
    result.exit_status = run.exited ? run.status : -1;
    // curl prints 000 when no response arrived, which atoi turns into 0.
    result.http_status = atoi(run.out.c_str());
    result.body = harness::read_file(body);
    return result;
}

std::string bcrypt(const std::string &password) {
    // Cost 10 stands for 2^10 = 1024 rounds, so checking a password takes noticeable work. As
    // crypt_ra returns a pointer into data, hash has to be filled before data is freed.
    char *salt = crypt_gensalt_ra("$2y$", 10, nullptr, 0);
    void *data = nullptr;
    int size = 0;
    std::string hash = crypt_ra(password.c_str(), salt, &data, &size);
    free(salt);
    free(data);
    return hash;
}

// Gives each test a private network, a directory of its own and one prober process. Files go into
// that directory through write(), and start_prober() puts the main configuration there too, so
// relative paths in the configurations resolve to files the test has made. The port is shared, so
// a test that starts the prober twice must stop it in between.
class ProberWeb : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs outside
        // the private network.
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
        dir = harness::make_temp_dir("pathecho-prober-web");
    }

    void write(const std::string &name, const std::string &text) {
        const std::string path = dir + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is in the file
        // before any process is told to read it.
        std::ofstream(path) << text;
        // Readable by a process under another user, whatever the umask.
        chmod(path.c_str(), 0644);
    }

    // A CA, a certificate for 127.0.0.1 and one for a client, all signed by it.
    void make_certificates() {
        // set -e ends the script at the first openssl command that fails, and run_script then
        // reports it through the exit status. $ec stays unquoted so that the shell splits it into
        // separate options. other.crt is self-signed, so ca.crt does not vouch for it.
        const std::string script =
            "set -e; cd " + dir +
            "\n"
            "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
            "openssl req -x509 $ec -keyout ca.key -out ca.crt -subj /CN=pathecho-test-ca -days 2 2>/dev/null\n" +
            server_certificate("ca") +
            "openssl req $ec -keyout client.key -out client.csr -subj /CN=prometheus 2>/dev/null\n"
            "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 "
            "2>/dev/null\n"
            "openssl req -x509 $ec -keyout other.key -out other.crt -subj /CN=stranger -days 2 2>/dev/null\n"
            "chmod 0644 *.crt *.key\n";
        run_script(script);
    }

    // The commands that issue server.crt and server.key for 127.0.0.1 from `ca`.
    static std::string server_certificate(const std::string &ca) {
        // Expects the calling script to have changed to the directory and set $ec. The
        // subjectAltName is needed because clients compare the IP address in the URL with it.
        // Calling this again with another CA overwrites server.crt and server.key in place, which
        // is how a renewal is played.
        return "printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext\n"
               "openssl req $ec -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null\n"
               "openssl x509 -req -in server.csr -CA " + ca + ".crt -CAkey " + ca +
               ".key -CAcreateserial -out server.crt -days 2 -extfile server.ext 2>/dev/null\n"
               "chmod 0644 server.crt server.key\n";
    }

    void run_script(const std::string &script) {
        harness::RunOptions options = as_root();
        // Errors of the shell then land in made.out, the text the assertion prints.
        options.merge_output = true;
        const harness::Finished made = harness::run_to_exit("/bin/sh", {"-c", script}, options, 60000ms);
        ASSERT_TRUE(made.exited && made.status == 0) << made.out;
    }

    void start_prober(const std::string &config, std::vector<std::string> extra = {}) {
        write("prober.yml", config);
        std::vector<std::string> args = {"--config.file", dir + "/prober.yml", "--web.listen-address",
                                         "127.0.0.1:" + std::to_string(kMetricsPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY), args, {}, &error)) << error;
        // Waiting for the listener lets the tests send their first request right after this
        // returns.
        ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10000ms)) << prober.err();
    }

    std::string url(const std::string &path, const char *scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(kMetricsPort) + path;
    }

    std::string dir;
    harness::ProgramRun prober;
};

// Has no targets, so the prober sends nothing by itself; the module is used only when /probe names
// it. Two packets 10 ms apart keep such a probe short.
constexpr const char *kModuleOnly = "modules:\n  tw:\n    protocol: twamp\n    count: 2\n    interval: 10ms\n";

TEST_F(ProberWeb, TlsClientCertificatesAndBasicAuthThroughCurl) {
    make_certificates();
    // A key that is not the certificate's stops the start with one line.
    write("prober.yml", kModuleOnly);
    // client.key is a well-formed key, but it belongs to client.crt, so only comparing the pair
    // can find the mistake.
    write("bad.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n");
    const harness::Finished refused = harness::run_to_exit(
        harness::staged_binary(PROBER_BINARY),
        {"--config.file", dir + "/prober.yml", "--web.config.file", dir + "/bad.yml", "--web.listen-address",
         "127.0.0.1:9862"});
    EXPECT_TRUE(refused.exited && refused.status == 1);
    // The whole of stderr is compared, so a second line would fail this too.
    EXPECT_EQ(refused.err, "pathecho-prober: TLS: " + dir + "/client.key: not the key of " + dir + "/server.crt\n");

    write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                     "  client_ca_file: ca.crt\n  min_version: TLS13\n"
                     "basic_auth_users:\n  prometheus: " + bcrypt(kPassword) + "\n");
    start_prober(kModuleOnly, {"--web.config.file", dir + "/web.yml"});
    const std::string ca = dir + "/ca.crt";
    const std::vector<std::string> client = {"--cacert", ca, "--cert", dir + "/client.crt", "--key",
                                             dir + "/client.key"};
    const std::string good = std::string("prometheus:") + kPassword;
    // Every row is sent with a valid client certificate. The 401 rows therefore got through the
    // TLS handshake and failed at the password, while the 0 row did not get as far as HTTP.
    const struct {
        const char *what;
        std::vector<std::string> args;
        int http_status;  // 0: no HTTP answer at all
    } cases[] = {
        {"everything right", {"-u", good}, 200},
        {"again (the check remembered)", {"-u", good}, 200},
        {"a wrong password", {"-u", "prometheus:horse"}, 401},
        {"an unknown user", {"-u", std::string("nobody:") + kPassword}, 401},
        {"no credentials", {}, 401},
        {"TLS 1.2, below min_version", {"-u", good, "--tls-max", "1.2"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = client;
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(url("/metrics", "https"));
        const CurlResult r = curl(dir, args);
        EXPECT_EQ(r.http_status, c.http_status) << "curl exit " << r.exit_status;
        // Makes sure that the 200 brought the metrics and not some other page.
        if (c.http_status == 200) {
            EXPECT_TRUE(prober_http::sample(r.body, "pathecho_build_info").has_value());
        }
    }
    // Without a client certificate, with one the CA did not sign, and in
    // plain HTTP: no answer.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--cacert", ca, "-u", good, url("/metrics", "https")},
             {"--cacert", ca, "--cert", dir + "/other.crt", "--key", dir + "/other.key", "-u", good,
              url("/metrics", "https")},
             {"-u", good, url("/metrics")}}) {
        // The third argument differs in each row ("-u", "--cert" and the URL), so it names the
        // failing one.
        SCOPED_TRACE(args.back() + " " + args[2]);
        const CurlResult r = curl(dir, args);
        EXPECT_EQ(r.http_status, 0);
        // Without -f curl exits with 0 even after a 401, so a non-zero status means that the
        // transfer itself failed.
        EXPECT_NE(r.exit_status, 0);
    }
    // The refused handshakes must not have brought the process down.
    EXPECT_TRUE(prober.running()) << prober.err();

    // The users are read again at a reload: the old password no longer works.
    write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                     "  client_ca_file: ca.crt\n  min_version: TLS13\n"
                     "basic_auth_users:\n  prometheus: " + bcrypt("another") + "\n");
    ASSERT_EQ(kill(prober.pid(), SIGHUP), 0);
    // The signal returns at once; asking before this line appears could still meet the old users.
    ASSERT_TRUE(prober.wait_for_err("msg=reloaded", 10000ms)) << prober.err();
    std::vector<std::string> args = client;
    args.insert(args.end(), {"-u", good, url("/metrics", "https")});
    // A 401 rather than 0: the reload kept TLS working and changed only the password.
    EXPECT_EQ(curl(dir, args).http_status, 401);
    args = client;
    args.insert(args.end(), {"-u", "prometheus:another", url("/metrics", "https")});
    EXPECT_EQ(curl(dir, args).http_status, 200);

    // A renewed certificate (here from another CA) is shown from the next
    // reload on, without a restart.
    run_script("set -e; cd " + dir + "\nec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
               "openssl req -x509 $ec -keyout ca2.key -out ca2.crt -subj /CN=pathecho-test-ca2 -days 2 2>/dev/null\n" +
               server_certificate("ca2"));
    // This is a position, not a count: where the first reload's line was found. The wait below
    // searches from one character further on, so only a second such line can end it.
    const std::size_t reloads = prober.err().find("msg=reloaded");
    ASSERT_EQ(kill(prober.pid(), SIGHUP), 0);
    ASSERT_TRUE(harness::wait_until([&] { return prober.err().find("msg=reloaded", reloads + 1) != std::string::npos; },
                                    10000ms))
        << prober.err();
    // Only the server's certificate has a new issuer. The client's is still signed by the first
    // CA, which client_ca_file still names, so --cacert changes and --cert does not.
    std::vector<std::string> renewed = {"--cacert", dir + "/ca2.crt", "--cert", dir + "/client.crt", "--key",
                                        dir + "/client.key", "-u", "prometheus:another", url("/metrics", "https")};
    EXPECT_EQ(curl(dir, renewed).http_status, 200);
    // args still carries the valid new password, so only the old --cacert can make this fail, and
    // it is curl that refuses the server.
    EXPECT_EQ(curl(dir, args).http_status, 0);  // the old CA does not sign it
    // Neither reload may have put off a change until a restart.
    EXPECT_EQ(prober.err().find("take effect at the next start"), std::string::npos) << prober.err();
}

TEST_F(ProberWeb, PrometheusScrapesThroughTlsConfigAndBasicAuth) {
    make_certificates();
    write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                     "  client_ca_file: ca.crt\n"
                     "basic_auth_users:\n  prometheus: " + bcrypt(kPassword) + "\n");
    start_prober(kModuleOnly, {"--web.config.file", dir + "/web.yml"});
    harness::ProgramRun prometheus;
    std::string error;
    ASSERT_TRUE(prober_http::start_prometheus(&prometheus,
                                              "  - job_name: pathecho\n    scheme: https\n"
                                              "    tls_config:\n      ca_file: " + dir + "/ca.crt\n"
                                              "      cert_file: " + dir + "/client.crt\n"
                                              "      key_file: " + dir + "/client.key\n"
                                              "    basic_auth:\n      username: prometheus\n"
                                              "      password: '" + kPassword + "'\n"
                                              "    static_configs:\n      - targets: ['127.0.0.1:9862']\n",
                                              &error))
        << error;
    std::vector<prober_http::Series> up;
    // Prometheus sets up itself: 1 after a scrape that worked and 0 after one that failed. There
    // is no such series before the first scrape, so the emptiness check must come before up[0].
    ASSERT_TRUE(harness::wait_until(
        [&] {
            up = prober_http::query("127.0.0.1", prober_http::kPrometheusPort, R"(up{job="pathecho"})");
            return !up.empty() && up[0].value == 1;
        },
        20000ms))
        << prometheus.err() << prober.err();
    // A scrape that worked has also brought the prober's own series, so this needs no wait of its
    // own.
    const auto build = prober_http::query("127.0.0.1", prober_http::kPrometheusPort, "pathecho_build_info");
    ASSERT_EQ(build.size(), 1u);
    EXPECT_EQ(build[0].labels.at("job"), "pathecho");
}

TEST_F(ProberWeb, ProbeOutsideAllowedTargetsIs403AndCounted) {
    // The list mixes a network and a host name, and the rows below try addresses and names on both
    // sides of it.
    start_prober(std::string(kModuleOnly) + "probe:\n  allowed_targets: [127.0.0.0/8, reflector.example]\n",
                 {"--log.level", "debug"});
    const struct {
        const char *target;
        int status;
    } cases[] = {
        {"127.0.0.1", 200},          // allowed (nothing answers there: probe_success 0)
        {"127.0.0.9:4000", 200},
        {"10.0.0.1", 403},
        {"[2001:db8::1]:862", 403},
        {"other.example", 403},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        // The target has to be encoded because a row may contain brackets and colons.
        const CurlResult r = curl(dir, {url("/probe?module=tw&target=" + prober_http::url_encode(c.target))});
        EXPECT_EQ(r.http_status, c.status);
        if (c.status == 403) {
            // The message repeats the target as it was asked for, with its brackets and port.
            EXPECT_EQ(r.body, "target '" + std::string(c.target) + "' is not in probe: allowed_targets\n");
        }
    }
    const std::string metrics = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body;
    // One for each of the three 403 rows; the allowed probes that failed do not count here.
    EXPECT_EQ(prober_http::sample(metrics, "pathecho_probes_refused_total", {{"reason", "target_not_allowed"}}), 3);
    // The failed probe is logged at debug, with its own log.
    EXPECT_TRUE(prober.wait_for_err("msg=\"probe failed\" target=127.0.0.1 module=tw", 5000ms)) << prober.err();
    // debug=true: the probe's log, then its metrics.
    const CurlResult debug = curl(dir, {url("/probe?module=tw&target=127.0.0.1&debug=true")});
    EXPECT_EQ(debug.http_status, 200);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(debug.body.rfind("Logs for the probe:\nsetting up a session with 127.0.0.1 port 862\n", 0), 0u)
        << debug.body;
    const std::size_t metrics_part = debug.body.find("\n\nMetrics that would have been returned:\n");
    ASSERT_NE(metrics_part, std::string::npos) << debug.body;
    // Cutting the log part off first means that the value is taken from the metrics alone.
    EXPECT_EQ(prober_http::sample(debug.body.substr(metrics_part), "probe_success"), 0);
    // No warning about an open /probe: the list is there and the listener is loopback.
    EXPECT_EQ(prober.err().find("allowed_targets"), std::string::npos) << prober.err();
}

TEST_F(ProberWeb, OpenProbeOnAnOpenListenerIsWarnedOfAtStart) {
    write("prober.yml", kModuleOnly);
    std::string error;
    // Started by hand because start_prober always listens on 127.0.0.1. An address without a host,
    // ":9862", means all interfaces.
    ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY),
                             {"--config.file", dir + "/prober.yml", "--web.listen-address", ":9862"}, {}, &error))
        << error;
    EXPECT_TRUE(prober.wait_for_err("level=warn msg=\"/probe sends packets to any target", 10000ms)) << prober.err();
}

TEST_F(ProberWeb, LifecyclePathsAndReloadBehindTheFlag) {
    // Nothing listens on port 8620 here; the targets exist only to be counted.
    const std::string one = "targets:\n  - {name: a, host: 127.0.0.1, protocol: stamp, port: 8620}\n";
    start_prober(one);
    EXPECT_EQ(curl(dir, {url("/-/healthy")}).http_status, 200);
    const CurlResult ready = curl(dir, {url("/-/ready")});
    EXPECT_EQ(ready.http_status, 200);
    EXPECT_EQ(ready.body, "Ready.\n");
    const CurlResult refused = curl(dir, {"-X", "POST", url("/-/reload")});
    EXPECT_EQ(refused.http_status, 403);
    EXPECT_EQ(refused.body, "Lifecycle API is not enabled.\n");
    // The second start needs the same port, so the first process has to be gone.
    prober.stop();

    start_prober(one, {"--web.enable-lifecycle"});
    // Written after the start, so the process runs with one target until the reload. The text
    // continues the list in one, which is why its indentation must match.
    write("prober.yml", one + "  - {name: b, host: 127.0.0.1, protocol: stamp, port: 8620}\n");
    const CurlResult reloaded = curl(dir, {"-X", "POST", url("/-/reload")});
    EXPECT_EQ(reloaded.http_status, 200) << reloaded.body;
    // The answer to the POST comes after the reload is done, so the new count can be read without
    // waiting.
    EXPECT_EQ(prober_http::sample(prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body, "pathecho_targets"), 2);
    EXPECT_EQ(curl(dir, {url("/-/reload")}).http_status, 405);  // GET changes nothing

    write("prober.yml", one + "  - {name: c, host: 127.0.0.1, colour: blue}\n");
    const CurlResult bad = curl(dir, {"-X", "POST", url("/-/reload")});
    EXPECT_EQ(bad.http_status, 500);
    // The unknown key is on the third line: "targets:" is the first and target a the second.
    EXPECT_NE(bad.body.find("prober.yml:3:"), std::string::npos) << bad.body;
    const std::string metrics = prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body;
    // A reload that fails leaves the running configuration alone, so a and b are still there and c
    // is not; only the gauge below tells of the failure.
    EXPECT_EQ(prober_http::sample(metrics, "pathecho_targets"), 2);
    EXPECT_EQ(prober_http::sample(metrics, "pathecho_config_last_reload_successful"), 0);
}

TEST_F(ProberWeb, LogLinesInJsonAtDebugShowEachSessionsSetUp) {
    start_prober("targets:\n  - {name: a, host: 127.0.0.1, port: 9}\n", {"--log.format", "json", "--log.level", "debug"});
    // This is logged once an attempt has failed, so the line about setting up the session, looked
    // for below, is already there.
    ASSERT_TRUE(prober.wait_for_err("next attempt", 10000ms)) << prober.err();
    int lines = 0;
    bool set_up = false;
    std::istringstream in(prober.err());
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        // With exceptions turned off, a line that is not JSON yields a discarded value, which must
        // be caught before its fields are read.
        const auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded());
        EXPECT_TRUE(json.contains("ts") && json.contains("level") && json.contains("msg"));
        // Any one line may satisfy this, but it must match in all five fields. value() supplies an
        // empty string where a line has no such field, and the port is compared as a string.
        set_up = set_up || (json["level"] == "debug" && json["msg"] == "setting up a session" &&
                            json.value("target", "") == "a" && json.value("host", "") == "127.0.0.1" &&
                            json.value("port", "") == "9");
        ++lines;
    }
    EXPECT_TRUE(set_up);
    EXPECT_GE(lines, 3);
    prober.stop();

    // logfmt at the default level: no debug lines.
    start_prober("targets:\n  - {name: a, host: 127.0.0.1, port: 9}\n");
    ASSERT_TRUE(prober.wait_for_err("level=info msg=started", 10000ms)) << prober.err();
    ASSERT_TRUE(prober.wait_for_err("level=warn", 10000ms)) << prober.err();  // the refused attempt
    EXPECT_EQ(prober.err().rfind("ts=", 0), 0u);
    // This check means something only after the waits above: by then an attempt has been made,
    // which at debug level would have been logged.
    EXPECT_EQ(prober.err().find("level=debug"), std::string::npos);
}

TEST_F(ProberWeb, TargetFilesAreReadAgainWhenTheyChange) {
    // write() does not create directories, so this has to come first.
    mkdir((dir + "/sites").c_str(), 0755);
    // 127.0.0.1 is this (private) network's own address: left out.
    write("sites/mesh.yml", "- targets: [127.0.0.1, 127.0.0.2]\n  labels: {site: a}\n");
    // The pattern is relative and matches in the directory of prober.yml.
    start_prober("defaults:\n  protocol: stamp\n  port: 8620\ntarget_files: ['sites/*.yml']\n");
    const auto metrics = [&] { return prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body; };
    ASSERT_TRUE(harness::wait_until([&] { return prober_http::sample(metrics(), "pathecho_targets") == 1; }, 10000ms));
    EXPECT_TRUE(prober_http::sample(metrics(), "pathecho_target_info",
                                    {{"target", "127.0.0.2"}, {"site", "a"}, {"host", "127.0.0.2"}, {"port", "8620"}}));
    // A new file and a changed one, no signal: both are read.
    write("sites/more.yml", "- targets: ['127.0.0.3:8621']\n");
    write("sites/mesh.yml", "- targets: [127.0.0.1, 127.0.0.2, 127.0.0.4]\n  labels: {site: b}\n");
    ASSERT_TRUE(harness::wait_until([&] { return prober_http::sample(metrics(), "pathecho_targets") == 3; }, 10000ms))
        << prober.err();
    const std::string text = metrics();
    // A port written with the target wins over the default 8620 and stays part of the target's
    // name.
    EXPECT_TRUE(prober_http::sample(text, "pathecho_target_info", {{"target", "127.0.0.3:8621"}, {"port", "8621"}}));
    EXPECT_TRUE(prober_http::sample(text, "pathecho_target_info", {{"target", "127.0.0.4"}, {"site", "b"}}));
    EXPECT_FALSE(prober_http::sample(text, "pathecho_target_info", {{"target", "127.0.0.1"}}));
    // A file that does not load is refused with its place; the targets stay.
    write("sites/more.yml", "- targets: ['a b']\n");
    // The column points at the opening quote of 'a b', which follows the 12 characters of "-
    // targets: [".
    ASSERT_TRUE(prober.wait_for_err("more.yml:1:13: target 'a b' is not HOST", 10000ms)) << prober.err();
    // Read after the error was logged, so the 3 shows that the earlier set survived the refused
    // file.
    EXPECT_EQ(prober_http::sample(metrics(), "pathecho_targets"), 3);
}

// A target's source: is the address its packets leave from: the STAMP
// reflector that lets in 127.0.0.5 alone answers the target sent from
// there and not the other; a TWAMP session from there starts.
TEST_F(ProberWeb, PacketsLeaveFromTheTargetsSource) {
    harness::ProgramRun server;
    std::string error;
    ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                             {"--stamp", "--stamp-port", "8620", "--allow", "127.0.0.5/32"}, {}, &error))
        << error;
    // STAMP runs over UDP, where there is no listening state to ask for, so the TWAMP control port
    // serves as the sign that the server is up.
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    start_prober("defaults:\n  interval: 50ms\n  timeout: 300ms\ntargets:\n"
                 "  - {name: from5, host: 127.0.0.1, protocol: stamp, port: 8620, source: 127.0.0.5}\n"
                 "  - {name: plain, host: 127.0.0.1, protocol: stamp, port: 8620}\n"
                 "  - {name: twamp5, host: 127.0.0.1, source: 127.0.0.5}\n");
    // A missing series gives -1 and not 0, so the last expectation also demands that the series
    // for plain exists.
    const auto value = [&](const std::string &name, const std::string &target) {
        return prober_http::sample(prober_http::get("127.0.0.1", kMetricsPort, "/metrics").body, name,
                                   {{"target", target}})
            .value_or(-1);
    };
    ASSERT_TRUE(harness::wait_until([&] { return value("pathecho_packets_received_total", "from5") >= 10; }, 15000ms))
        << prober.err();
    ASSERT_TRUE(harness::wait_until([&] { return value("pathecho_packets_received_total", "twamp5") >= 10; }, 15000ms))
        << prober.err();
    // The targets start together but not in step: wait for plain's sends too.
    EXPECT_TRUE(harness::wait_until([&] { return value("pathecho_packets_sent_total", "plain") >= 10; }, 15000ms));
    // Zero proves something only because at least ten packets were sent before, from an address
    // the server does not allow.
    EXPECT_EQ(value("pathecho_packets_received_total", "plain"), 0);
}

// Every query of the shipped Grafana dashboard, with its variables at
// "all", answers with series from a real Prometheus scraping a prober with a
// live and a dead target.
TEST_F(ProberWeb, EveryDashboardQueryHasSeriesForTheLiveTargets) {
    harness::ProgramRun server;
    std::string error;
    ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                             {"--stamp", "--stamp-port", "8620", "--allow", "127.0.0.0/8"}, {}, &error))
        << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    // dead uses the default protocol against port 9, where nothing listens, so its sessions keep
    // failing and it has a reason for being down.
    start_prober("defaults:\n  interval: 50ms\n  timeout: 300ms\n"
                 "  histograms: [round_trip, forward_delay, backward_delay]\n"
                 "targets:\n  - {name: live, host: 127.0.0.1, protocol: stamp, port: 8620}\n"
                 "  - {name: dead, host: 127.0.0.1, port: 9}\n");
    harness::ProgramRun prometheus;
    ASSERT_TRUE(prober_http::start_prometheus(&prometheus,
                                              "  - job_name: pathecho\n    static_configs:\n"
                                              "      - targets: ['127.0.0.1:9862']\n",
                                              &error))
        << error;
    const nlohmann::json board = dashboard::load(DASHBOARD);
    ASSERT_FALSE(board.is_discarded());
    const auto queries = dashboard::queries(board, "10s");
    // A loop over no queries would pass without testing anything.
    ASSERT_GE(queries.size(), 10u);
    for (const dashboard::Query &q : queries) {
        SCOPED_TRACE(q.panel + ": " + q.expr);
        std::vector<prober_http::Series> series;
        // An expectation rather than an assertion, so one run reports each query that stays empty.
        // The long limit leaves time for several scrapes, since a rate needs at least two samples.
        EXPECT_TRUE(harness::wait_until(
            [&] {
                series = prober_http::query("127.0.0.1", prober_http::kPrometheusPort, q.expr);
                return !series.empty();
            },
            30000ms))
            << prometheus.err();
        // Per-target panels show the live target (the state table, the
        // delays, the loss), the "why down" one the dead target.
        if (q.expr.find("target=~") != std::string::npos) {
            const std::string wanted = q.panel == "Why targets are down" ? "dead" : "live";
            bool found = false;
            for (const auto &s : series) {
                // Not each series has to carry a target label, and at() throws for a missing one,
                // so count() is asked first.
                found = found || (s.labels.count("target") != 0 && s.labels.at("target") == wanted);
            }
            EXPECT_TRUE(found) << wanted;
        }
    }
}

}  // namespace
