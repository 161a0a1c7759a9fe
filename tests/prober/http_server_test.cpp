/*
 * Drives a real HttpServer over loopback sockets with an HTTP client, covering metrics, probes,
 * the limit on concurrent probes and the listeners. The fixture's burst callback replaces the
 * network measurement: it records the request on a server thread, can be held there, and returns
 * fixed numbers that the tests look for in the response text. The mutex and two condition
 * variables tie the test thread to those server threads. A test calls start first, since client
 * needs the ports the server was given.
 */
#include "prober/http_server.h"

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/harness/test_network.h"
#include "tests/prober/exposition.h"

namespace {

using prober_test::series_value;

// A server on a port of the kernel's choosing in a private network, with a
// burst callback that records its requests and, when asked, holds the
// burst until released.
class HttpServerTest : public ::testing::Test {
protected:
    // The private network keeps the ports and addresses used here apart from the host's. A fatal
    // failure in SetUp makes GoogleTest skip the test body.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    }

    // Addresses end in port 0 so the kernel picks free ports, which client then reads back from
    // the server. The one known module is "quick", so probes for another name are refused.
    void start(std::vector<std::string> addresses, unsigned max_probes = 32, const std::string &path = "/metrics") {
        HttpSettings settings;
        settings.telemetry_path = path;
        settings.listen_addresses = std::move(addresses);
        settings.max_concurrent_probes = max_probes;
        std::string error;
        ASSERT_TRUE(server_.start(settings, &error)) << error;
        server_.set_modules({"quick"});
    }

    // listener is an index into the addresses given to start, in the same order; at() throws if it
    // is out of range. The 20 s read timeout turns a hung server into a failed request.
    httplib::Client client(const std::string &host = "127.0.0.1", std::size_t listener = 0) {
        httplib::Client c(host, server_.ports().at(listener));
        c.set_read_timeout(20, 0);
        return c;
    }

    // The request is recorded and announced before waiting, so a test can tell that a burst is in
    // progress. The wait gives up the mutex, which lets the test inspect requests_ and clear hold_
    // meanwhile. The round-trip percentiles are left unset on purpose, for the test that expects
    // them to be absent.
    BurstResult burst(const ProbeRequest &request) {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        entered_.notify_all();
        released_.wait(lock, [&] { return !hold_; });
        BurstResult result;
        result.success = true;
        result.sent = 10;
        result.received = 9;
        result.lost = 1;
        result.round_trip_mean_seconds = 0.002;
        return result;
    }

    MetricsRegistry registry_;
    std::mutex mutex_;
    std::condition_variable entered_, released_;
    bool hold_ = false;
    std::vector<ProbeRequest> requests_;
    // Declared last so that it is destroyed first, while the mutex, the condition variables and
    // the registry that it and its callback use still exist.
    HttpServer server_{registry_, [this](const ProbeRequest &r) { return burst(r); }};
};

TEST_F(HttpServerTest, MetricsInTheTextFormat) {
    start({"127.0.0.1:0"});
    auto c = client();
    const auto response = c.Get("/metrics");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // series_value returns an optional, so a missing series differs from 0 and fails here. In the
    // comparison below, an empty optional orders before any number and fails as well.
    EXPECT_EQ(series_value(response->body, "pathecho_targets"), 0);
    EXPECT_GT(series_value(response->body, "process_open_fds"), 2);
    // This process started a moment ago, not at the boot.
    const double now = static_cast<double>(time(nullptr));
    const auto start = series_value(response->body, "process_start_time_seconds");
    ASSERT_TRUE(start);
    // time() drops the fraction of a second, so a start at 100.9 may be compared with a now of
    // 100; the extra second allows for that.
    EXPECT_LE(*start, now + 1);
    EXPECT_GT(*start, now - 600);
    EXPECT_EQ(c.Get("/nothing")->status, 404);

    // Compressed where the scraper accepts gzip, as Prometheus does (this
    // client inflates what it gets); plain where it does not.
    const auto packed = c.Get("/metrics", {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(series_value(packed->body, "pathecho_targets"), 0);
    const auto plain = c.Get("/metrics", {{"Accept-Encoding", "gzip;q=0"}});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
}

TEST_F(HttpServerTest, TelemetryPathIsMatchedAsWritten) {
    // The dot is the point of this path: taken as a regular expression, it would also match the X
    // in /proberXmetrics.
    start({"127.0.0.1:0"}, 32, "/prober.metrics");
    auto c = client();
    EXPECT_EQ(c.Get("/prober.metrics")->status, 200);
    EXPECT_EQ(c.Get("/proberXmetrics")->status, 404);
    EXPECT_EQ(c.Get("/metrics")->status, 404);
}

TEST_F(HttpServerTest, BadRequestsGetOneLine400AndNoBurst) {
    start({"127.0.0.1:0"});
    const struct {
        const char *path;
        const char *line;
    } cases[] = {
        {"/probe?module=quick", "the target parameter is missing\n"},
        {"/probe?target=&module=quick", "the target parameter is missing\n"},
        {"/probe?target=a.example", "the module parameter is missing\n"},
        {"/probe?target=a.example&module=slow", "unknown module 'slow'\n"},
        {"/probe?target=a%20b&module=quick", "target 'a b' is not HOST, HOST:PORT or [ADDRESS]:PORT\n"},
        {"/probe?target=a.example:0&module=quick", "target 'a.example:0' is not HOST, HOST:PORT or [ADDRESS]:PORT\n"},
        {"/probe?target=%5B2001:db8::1&module=quick", "target '[2001:db8::1' is not HOST, HOST:PORT or [ADDRESS]:PORT\n"},
        // What the request gave is quoted on the one line, control octets escaped.
        {"/probe?target=a%0Ab&module=quick", "target 'a\\x0ab' is not HOST, HOST:PORT or [ADDRESS]:PORT\n"},
        {"/probe?target=a.example&module=x%0D%0Ay", "unknown module 'x\\x0d\\x0ay'\n"},
    };
    auto c = client();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        const auto response = c.Get(k.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, k.line);
    }
    // Requests are refused before the burst callback, which would otherwise have recorded them.
    EXPECT_TRUE(requests_.empty());
}

TEST_F(HttpServerTest, ProbeRunsTheBurstWithinTheScrapeTimeout) {
    start({"127.0.0.1:0"});
    auto c = client();
    // The percent-encoded brackets decode to [2001:db8::1]:4000, which must reach the callback as
    // the bare address and port 4000. The header's 4 s less 0.5 s gives the 3.5 s deadline checked
    // below.
    auto response = c.Get("/probe?target=%5B2001:db8::1%5D:4000&module=quick", {{kScrapeTimeoutHeader, "4"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(series_value(response->body, "probe_success"), 1);
    EXPECT_EQ(series_value(response->body, "probe_packets_lost{direction=\"unknown\"}"), 1);
    EXPECT_EQ(series_value(response->body, "probe_round_trip_mean_seconds"), 0.002);
    EXPECT_FALSE(series_value(response->body, "probe_round_trip_p99_seconds"));  // absent, not 0
    response = c.Get("/probe?target=b.example&module=quick");
    ASSERT_TRUE(response);
    ASSERT_EQ(requests_.size(), 2u);
    EXPECT_EQ(requests_[0].host, "2001:db8::1");
    EXPECT_EQ(requests_[0].port, 4000);
    EXPECT_EQ(requests_[0].module, "quick");
    EXPECT_DOUBLE_EQ(requests_[0].deadline_seconds, 3.5);
    // Port 0 tells the callback that the target named no port.
    EXPECT_EQ(requests_[1].port, 0);
    EXPECT_DOUBLE_EQ(requests_[1].deadline_seconds, kDefaultScrapeTimeoutSeconds - 0.5);
    // A probe leaves no lasting series.
    EXPECT_EQ(c.Get("/metrics")->body.find("b.example"), std::string::npos);
}

// Half a second is held back for the answer, so 4.25 gives 3.75. For a short timeout the deadline
// is half of it instead: 0.6 gives 0.3, not 0.1. A missing, zero, negative, infinite or unparsable
// header falls back to the default's 9.5.
TEST(BurstDeadline, HeaderLessHalfASecond) {
    const struct {
        std::optional<std::string> header;
        double deadline;
    } cases[] = {
        {std::nullopt, 9.5}, {"4", 3.5}, {"4.25", 3.75}, {"1", 0.5}, {"0.6", 0.3},
        {"0", 9.5},          {"-3", 9.5}, {"soon", 9.5}, {"inf", 9.5}, {"", 9.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)"));
        EXPECT_DOUBLE_EQ(burst_deadline_seconds(c.header), c.deadline);
    }
}

TEST_F(HttpServerTest, ProbeBeyondTheLimitGets503AtOnceAndIsCounted) {
    start({"127.0.0.1:0"}, 1);
    // Set without the lock because no request has been sent yet, so no server thread is in burst.
    hold_ = true;
    // The held request blocks its caller, so it runs on a thread of its own with its own client.
    auto first = std::async(std::launch::async, [&] {
        auto c = client();
        return c.Get("/probe?target=a.example&module=quick");
    });
    {
        std::unique_lock lock(mutex_);
        // Waits until the first burst has really started and so holds the single slot. Without
        // this, the second request could arrive first and take it.
        ASSERT_TRUE(entered_.wait_for(lock, std::chrono::seconds(20), [&] { return !requests_.empty(); }));
    }
    auto c = client();
    const auto refused = c.Get("/probe?target=b.example&module=quick");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, "too many probes running at once (--probe.max-concurrent 1)\n");
    // The metrics are served while the burst runs.
    const auto metrics = c.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(series_value(metrics->body, "pathecho_probes_rejected_total"), 1);
    {
        // Changing hold_ under the mutex ensures that a burst about to wait either sees the new
        // value or gets the notification.
        const std::lock_guard lock(mutex_);
        hold_ = false;
        released_.notify_all();
    }
    const auto response = first.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // Still one request: the refused probe never reached the callback.
    EXPECT_EQ(requests_.size(), 1u);
    // The slot is free again.
    EXPECT_EQ(c.Get("/probe?target=c.example&module=quick")->status, 200);
}

// An address with an empty host accepts IPv4 and IPv6 on one port, so ":0" counts as one listener
// and four addresses give four ports. The pairs below name a host to connect to and the index of
// the listener whose port to use.
TEST_F(HttpServerTest, EveryAddressListenerTakesBothFamiliesAndEachAddressIsOneListener) {
    start({":0", "[::1]:0", "127.0.0.2:0", "[::]:0"});
    ASSERT_EQ(server_.ports().size(), 4u);
    for (const auto &[host, listener] : std::vector<std::pair<std::string, std::size_t>>{
             {"127.0.0.1", 0}, {"::1", 0}, {"::1", 1}, {"127.0.0.2", 2}, {"::1", 3}}) {
        SCOPED_TRACE(host + " " + std::to_string(listener));
        auto c = client(host, listener);
        const auto response = c.Get("/metrics");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    // The IPv6 loopback listener is not the IPv4 one.
    httplib::Client other("127.0.0.1", server_.ports()[1]);
    other.set_connection_timeout(2, 0);
    EXPECT_FALSE(other.Get("/metrics"));
}

TEST_F(HttpServerTest, PortInUseIsRefusedWithOneLine) {
    start({"127.0.0.1:0"});
    HttpServer second(registry_, [](const ProbeRequest &) { return BurstResult{}; });
    HttpSettings settings;
    // The first server still holds this port, so binding it again must fail.
    settings.listen_addresses = {"127.0.0.1:" + std::to_string(server_.ports()[0])};
    std::string error;
    EXPECT_FALSE(second.start(settings, &error));
    EXPECT_EQ(error, settings.listen_addresses[0].insert(0, "cannot listen on ") + ": Address already in use");
}

}  // namespace
