/*
 * Feeds made-up measurements to the metrics classes and to render_probe_result, then checks the
 * Prometheus text that comes out. The target tests create a registry, attach targets to it, report
 * events and look figures up in the text by full series name, with the labels in the serializer's
 * order. The registry is declared before its targets so that it outlives them, because a target
 * takes its series out when it is destroyed. Two checks reach outside the process: promtool judges
 * the format, and the manual page has to name each family.
 */
#include "prober/target_metrics.h"

#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "prober/probe_metrics.h"
#include "tests/prober/exposition.h"

namespace {

using prober_test::lines_with;

// The names of the families in `text`, from its TYPE lines.
std::vector<std::string> family_names(const std::string &text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# TYPE ")) {
            // The prefix is 7 characters long, so the name starts at index 7 and runs to the next
            // space: "# TYPE probe_success gauge" gives probe_success.
            names.push_back(line.substr(7, line.find(' ', 7) - 7));
        }
    }
    return names;
}

// Whether `page` holds `name` as a whole word (not as the start of a longer
// name).
bool names_word(const std::string &page, const std::string &name) {
    // Goes on after a rejected hit, because a longer name may stand before the wanted one. Looking
    // for probe_success in "probe_success_x probe_success", the first hit is followed by an
    // underscore and the second one counts.
    for (std::size_t at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) {
        // A name at the very end of the page is treated as followed by a space. The cast in the
        // next line is needed because isalnum is undefined for negative values, which bytes above
        // 127 have where char is signed.
        const char next = at + name.size() < page.size() ? page[at + name.size()] : ' ';
        if (!(std::isalnum(static_cast<unsigned char>(next)) || next == '_')) {
            return true;
        }
    }
    return false;
}

// Reads the whole manual page into one string. A file that cannot be opened gives an empty string
// and no error, which is why the first caller asserts that the page is not empty before it looks
// for names.
std::string man_page() {
    std::ifstream in(MAN_PAGE);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
using prober_test::series_value;

// Sets only the name and the host. The rest stays at TargetConfig's defaults, and the tests lean
// on those: the twamp protocol label, no labels of its own, and the default choice of histograms
// and buckets. The host is from a range reserved for documentation.
TargetConfig target(const std::string &name) {
    TargetConfig t;
    t.name = name;
    t.host = "192.0.2.1";
    return t;
}

// The series name with the labels of target `name` (twamp, no own labels)
// and one more label, in the serializer's order.
std::string series(const std::string &metric, const std::string &name, const std::string &extra = "") {
    std::string labels = "protocol=\"twamp\",target=\"" + name + "\"";
    // Comparing the whole text is enough to place one label that sorts before target. For target
    // a, direction="forward" is less than protocol and gives
    // {direction="forward",protocol="twamp",target="a"}. Bucket series are spelled out in the
    // tests instead, because le comes last in them although it sorts before protocol.
    if (!extra.empty()) {
        // Extra labels here sort between protocol and target, or before both.
        labels = extra < "protocol" ? extra + "," + labels : "protocol=\"twamp\"," + extra + ",target=\"" + name + "\"";
    }
    return metric + "{" + labels + "}";
}

// promtool check metrics on `text`: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string &text) {
    // A writable array, because mkstemp replaces the six X characters in place with the name it
    // chose.
    char path[] = "/tmp/prober-metrics-XXXXXX";
    const int fd = mkstemp(path);
    // Not fatal, because the ASSERT macros return without a value and so cannot be used in a
    // function that returns a pair.
    EXPECT_GE(fd, 0);
    FILE *file = fdopen(fd, "w");
    fwrite(text.data(), 1, text.size(), file);
    // Flushes the text to disk, so that promtool finds all of it, and closes the descriptor from
    // mkstemp as well.
    fclose(file);
    // Standard error joins standard output, so the caller sees promtool's remarks whichever stream
    // they are written to.
    const std::string command = std::string(PROMTOOL) + " check metrics < " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    // Reads to the end before pclose, so the tool is never stuck on a full pipe. When popen
    // failed, the null test skips the loop and the output stays empty.
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    unlink(path);
    // A tool ended by a signal and a failed popen both come out as -1, which no real exit status
    // (0 to 255) can be mistaken for.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Reports every kind of event at least once, because some series exist only after their first
// event and could otherwise escape the format check and the manual check. The text is then
// examined as a whole: family names, labels on each line, number of lines, promtool's verdict and
// the manual.
TEST(TargetMetrics, EveryMetricPresentPassesPromtool) {
    ASSERT_STRNE(PROMTOOL, "") << "promtool is missing (Debian's prometheus package has it)";
    MetricsRegistry registry;
    TargetConfig t = target("a");
    t.labels = {{"site", "paris"}};
    // All five kinds are listed, since the reflector delay and the variation are not among the
    // default histograms.
    t.histograms = {HistogramKind::kRoundTrip, HistogramKind::kForwardDelay, HistogramKind::kBackwardDelay,
                    HistogramKind::kReflectorDelay, HistogramKind::kRoundTripVariation};
    TargetMetrics metrics(registry, t);
    metrics.session_attempt(AttemptResult::kOk);
    metrics.session_started(1.7e9);
    metrics.set_up(true);
    metrics.set_loss_split_known(true);
    metrics.set_clock(ClockSide::kLocal, true, 0.0001);
    metrics.set_clock(ClockSide::kReflector, false, 0.5);
    // Two packets, because a variation needs an earlier round trip to compare with. The values are
    // round trip, reflector delay, forward delay, backward delay and TTL; the negative backward
    // delay is what brings the negative-delay counter into the text.
    for (const double rtt : {0.001, 0.004}) {
        metrics.packet_sent();
        metrics.packet_reflected({rtt, 0.0002, 0.0005, -0.0001, 61});
    }
    metrics.packets_lost(2, 1, 1);
    metrics.packet_late();
    metrics.packet_duplicate();
    metrics.packet_discarded(DiscardReason::kImplausible);
    // What a STAMP reply's TLVs told, each series appearing with its answer.
    StampReplyFacts facts;
    facts.nat_detected = true;
    auto &seen = reinterpret_cast<sockaddr_in &>(facts.seen_source);
    seen.sin_family = AF_INET;
    seen.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
    seen.sin_port = htons(40001);
    facts.forward_dscp = 10;
    facts.backward_dscp = 46;
    facts.direct_forward_lost = 2;
    facts.direct_backward_lost = 0;
    facts.follow_up_backward_delay_seconds = 0.0004;
    metrics.stamp_reply(facts);
    registry.observe_send_lag(0.00003);
    registry.config_reloaded(true, 1.7e9);
    registry.probe_rejected();
    const std::string text = registry.serialize();

    for (const char *name :
         {"pathecho_packets_sent_total", "pathecho_packets_received_total", "pathecho_packets_lost_total",
          "pathecho_packets_late_total", "pathecho_packets_duplicate_total", "pathecho_packets_discarded_total",
          "pathecho_one_way_delay_negative_total", "pathecho_sessions_started_total",
          "pathecho_session_attempts_total", "pathecho_round_trip_seconds", "pathecho_forward_delay_seconds",
          "pathecho_backward_delay_seconds", "pathecho_reflector_delay_seconds",
          "pathecho_round_trip_variation_seconds", "pathecho_target_up", "pathecho_loss_split_known",
          "pathecho_clock_synchronized", "pathecho_clock_error_seconds", "pathecho_session_start_time_seconds",
          "pathecho_reflected_ttl", "pathecho_build_info", "pathecho_targets", "pathecho_send_lag_seconds",
          "pathecho_config_last_reload_successful", "pathecho_config_last_reload_success_timestamp_seconds",
          "pathecho_probes_rejected_total", "process_cpu_seconds_total", "process_resident_memory_bytes",
          "process_virtual_memory_bytes", "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
        // The newline ties the match to the start of a line, and the space after the name keeps a
        // longer name with the same beginning from passing for it.
        EXPECT_NE(text.find(std::string("\n# TYPE ") + name + " "), std::string::npos) << name;
    }
    // Every per-target series carries the target's labels; the prober's own carry none of them.
    std::istringstream lines(text);
    int per_target = 0;
    for (std::string line; std::getline(lines, line);) {
        // Besides comment lines this leaves out the process_ series, which describe the process
        // and are not counted here.
        if (line.starts_with("#") || !line.starts_with("pathecho_")) {
            continue;
        }
        const bool prober_wide = line.starts_with("pathecho_build_info") || line.starts_with("pathecho_targets") ||
                                 line.starts_with("pathecho_send_lag") || line.starts_with("pathecho_config_") ||
                                 line.starts_with("pathecho_probes_");
        const bool labelled = line.find("protocol=\"twamp\"") != std::string::npos &&
                              line.find("site=\"paris\"") != std::string::npos &&
                              line.find("target=\"a\"") != std::string::npos;
        // The two flags must differ. A target's line that lacks any of the three labels fails, and
        // so does a prober-wide line that carries all three.
        EXPECT_NE(prober_wide, labelled) << line;
        per_target += labelled ? 1 : 0;
    }
    // Five histograms of 11 bounds (buckets with +Inf, sum, count), 19
    // others and 8 of the STAMP TLVs.
    EXPECT_EQ(per_target, 5 * 14 + 19 + 8);
    EXPECT_EQ(series_value(text, "pathecho_reflected_ttl{protocol=\"twamp\",site=\"paris\",target=\"a\"}"), 61);
    EXPECT_EQ(series_value(text, "pathecho_reflector_seen_source_info{address=\"198.18.0.1\",port=\"40001\","
                                 "protocol=\"twamp\",site=\"paris\",target=\"a\"}"),
              1);
    EXPECT_EQ(series_value(text, "pathecho_dscp_received{direction=\"backward\",protocol=\"twamp\",site=\"paris\","
                                 "target=\"a\"}"),
              46);
    EXPECT_EQ(series_value(text, "pathecho_targets"), 1);

    const auto [status, output] = promtool_check(text);
    EXPECT_EQ(status, 0) << output;
    // Status 0 alone is not enough: any remark promtool prints fails the test too.
    EXPECT_EQ(output, "");

    // The manual names every one of them.
    const std::string page = man_page();
    ASSERT_FALSE(page.empty());
    for (const std::string &name : family_names(text)) {
        EXPECT_TRUE(names_word(page, name)) << name;
    }
}

// Fills in a burst result, renders it and checks the figures, the type of each family and the
// manual. Two sparse results follow, to show which series stay when nothing was measured and where
// a loss without a direction goes.
TEST(ProbeMetrics, EveryFigureOfABurstIsAGaugeThatPassesPromtoolAndIsInTheManual) {
    BurstResult r;
    r.success = true;
    r.duration_seconds = 1.25;
    r.sent = 10;
    r.received = 8;
    // Both losses have a direction here, so the unknown series must show 2 - 1 - 1 = 0.
    r.lost = 2;
    r.lost_forward = 1;
    r.lost_backward = 1;
    r.round_trip_min_seconds = 0.001;
    r.round_trip_mean_seconds = 0.002;
    r.round_trip_max_seconds = 0.004;
    r.round_trip_p50_seconds = 0.002;
    r.round_trip_p99_seconds = 0.004;
    r.forward_delay_mean_seconds = 0.001;
    r.backward_delay_mean_seconds = 0.001;
    r.local_clock_synchronized = true;
    r.reflector_clock_synchronized = false;
    const std::string text = render_probe_result(r);
    EXPECT_EQ(series_value(text, "probe_packets_lost{direction=\"forward\"}"), 1);
    EXPECT_EQ(series_value(text, "probe_packets_lost{direction=\"backward\"}"), 1);
    EXPECT_EQ(series_value(text, "probe_packets_lost{direction=\"unknown\"}"), 0);
    EXPECT_EQ(series_value(text, "probe_clock_synchronized{side=\"reflector\"}"), 0);
    EXPECT_EQ(series_value(text, "probe_duration_seconds"), 1.25);
    const auto [status, output] = promtool_check(text);
    EXPECT_EQ(status, 0) << output;
    const std::string page = man_page();
    const std::vector<std::string> names = family_names(text);
    // Counts families, not lines: the three loss directions and the two clock sides share one TYPE
    // line each.
    EXPECT_EQ(names.size(), 13u);
    for (const std::string &name : names) {
        // Even the packet counts are gauges, because each result describes one burst and does not
        // add up over time.
        EXPECT_NE(text.find("# TYPE " + name + " gauge"), std::string::npos) << name;
        EXPECT_TRUE(names_word(page, name)) << name;
    }
    // Without a sample a figure is left out; a loss whose direction is not
    // known is unknown.
    const std::string bare = render_probe_result(BurstResult{});
    // A default result reads as a failed probe with no loss. The success and loss series are
    // present even so, while the delay and clock figures checked below have no line at all.
    EXPECT_EQ(series_value(bare, "probe_success"), 0);
    EXPECT_EQ(series_value(bare, "probe_packets_lost{direction=\"unknown\"}"), 0);
    EXPECT_EQ(lines_with(bare, "probe_forward"), 0);
    // Three lost and neither direction filled in, so the whole loss must land in unknown.
    BurstResult unsplit;
    unsplit.sent = 5;
    unsplit.lost = 3;
    const std::string partition = render_probe_result(unsplit);
    EXPECT_EQ(series_value(partition, "probe_packets_lost{direction=\"forward\"}"), 0);
    EXPECT_EQ(series_value(partition, "probe_packets_lost{direction=\"unknown\"}"), 3);
    EXPECT_EQ(lines_with(bare, "probe_round_trip"), 0);
    EXPECT_EQ(lines_with(bare, "probe_clock"), 0);
}

// Each direction gets one negative delay, one usable delay and one packet without any, so its
// counter and its histogram both end at 1. The round trip is valid in all three packets and is
// counted three times.
TEST(TargetMetrics, NegativeOneWayDelaysAreCountedNotObserved) {
    MetricsRegistry registry;
    TargetMetrics metrics(registry, target("a"));
    metrics.packet_reflected({0.003, 0.0001, -0.002, 0.005, std::nullopt});
    metrics.packet_reflected({0.003, 0.0001, 0.001, -0.0001, std::nullopt});
    metrics.packet_reflected({0.003, 0.0001, std::nullopt, std::nullopt, std::nullopt});
    const std::string text = registry.serialize();
    EXPECT_EQ(series_value(text, series("pathecho_one_way_delay_negative_total", "a", "direction=\"forward\"")), 1);
    EXPECT_EQ(series_value(text, series("pathecho_one_way_delay_negative_total", "a", "direction=\"backward\"")), 1);
    EXPECT_EQ(series_value(text, series("pathecho_forward_delay_seconds_count", "a")), 1);
    // Had the negative sample been added as well, the sum would be 0.001 - 0.002 = -0.001.
    EXPECT_DOUBLE_EQ(*series_value(text, series("pathecho_forward_delay_seconds_sum", "a")), 0.001);
    EXPECT_EQ(series_value(text, series("pathecho_backward_delay_seconds_count", "a")), 1);
    EXPECT_EQ(series_value(text, series("pathecho_round_trip_seconds_count", "a")), 3);
    EXPECT_EQ(series_value(text, series("pathecho_packets_received_total", "a")), 3);
    EXPECT_EQ(lines_with(text, "pathecho_reflected_ttl"), 0);  // never seen: no series, not 0
}

// Sends the same two packets through a target with default settings and one with its own
// histograms and bounds, both in one registry, so that a setting leaking from one to the other
// would show in the line counts.
TEST(TargetMetrics, HistogramsAndBucketsAreTheTargetsOwn) {
    MetricsRegistry registry;
    TargetMetrics defaults(registry, target("a"));
    TargetConfig custom = target("b");
    custom.histograms = {HistogramKind::kReflectorDelay, HistogramKind::kRoundTripVariation};
    // The reflector delays below are 0.005 and 0.02. With these bounds the first falls under 0.01
    // and the second only under +Inf.
    custom.buckets = {0.001, 0.01};
    TargetMetrics chosen(registry, custom);
    for (TargetMetrics *m : {&defaults, &chosen}) {
        m->packet_reflected({0.0005, 0.005, 0.0002, 0.0003, std::nullopt});
        m->packet_reflected({0.0025, 0.02, 0.0002, 0.0003, std::nullopt});
    }
    const std::string text = registry.serialize();
    // Default: the round trip with 11 bounds and +Inf; the one-way delays as
    // their sum and count (and the one +Inf bucket).
    EXPECT_EQ(lines_with(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\""), 12);
    // Buckets are cumulative and include their upper bound: 0.0005 already counts in its own
    // bucket, 0.001 adds nothing, and 0.0025 takes in the second packet.
    EXPECT_EQ(series_value(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"0.0005\"}"), 1);
    EXPECT_EQ(series_value(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"0.001\"}"), 1);
    EXPECT_EQ(series_value(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"0.0025\"}"), 2);
    EXPECT_EQ(series_value(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"1\"}"), 2);
    EXPECT_EQ(series_value(text, "pathecho_round_trip_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"+Inf\"}"), 2);
    // One line from each target: the sum and count of the one-way delays are there for b too,
    // although its list does not name them.
    EXPECT_EQ(lines_with(text, "pathecho_forward_delay_seconds_count"), 2);
    EXPECT_EQ(lines_with(text, "pathecho_forward_delay_seconds_bucket"), 2);
    EXPECT_EQ(series_value(text, "pathecho_forward_delay_seconds_bucket{protocol=\"twamp\",target=\"a\",le=\"+Inf\"}"), 2);
    EXPECT_DOUBLE_EQ(*series_value(text, series("pathecho_backward_delay_seconds_sum", "a")), 0.0006);
    EXPECT_EQ(lines_with(text, "pathecho_reflector_delay_seconds_count"), 1);
    // Chosen: only the reflector delay and the variation, with the file's buckets.
    EXPECT_EQ(lines_with(text, "pathecho_round_trip_seconds_count{protocol=\"twamp\",target=\"b\"}"), 0);
    // Two bounds and +Inf, all from b; a contributes none because this histogram is not a default
    // one.
    EXPECT_EQ(lines_with(text, "pathecho_reflector_delay_seconds_bucket"), 3);
    EXPECT_EQ(series_value(text, "pathecho_reflector_delay_seconds_bucket{protocol=\"twamp\",target=\"b\",le=\"0.01\"}"), 1);
    // |0.0025 - 0.0005| = 0.002: above the first bucket, within the second.
    EXPECT_EQ(series_value(text, series("pathecho_round_trip_variation_seconds_count", "b")), 1);
    EXPECT_EQ(series_value(text, "pathecho_round_trip_variation_seconds_bucket{protocol=\"twamp\",target=\"b\",le=\"0.001\"}"),
              0);
    EXPECT_DOUBLE_EQ(*series_value(text, series("pathecho_round_trip_variation_seconds_sum", "b")), 0.002);
}

// The steps are |13 - 10| = 3 ms and |11 - 13| = 2 ms, so two samples with a sum of 5 ms. The new
// session forgets the last round trip; without that, the 50 ms packet would add a third sample of
// 39 ms.
TEST(TargetMetrics, VariationIsBetweenConsecutiveRoundTripsOfOneSession) {
    MetricsRegistry registry;
    TargetConfig t = target("a");
    t.histograms = {HistogramKind::kRoundTripVariation};
    TargetMetrics metrics(registry, t);
    for (const double rtt : {0.010, 0.013, 0.011}) {
        metrics.packet_reflected({rtt, 0, std::nullopt, std::nullopt, std::nullopt});
    }
    metrics.session_started(1.7e9);
    metrics.packet_reflected({0.050, 0, std::nullopt, std::nullopt, std::nullopt});
    const std::string text = registry.serialize();
    EXPECT_EQ(series_value(text, series("pathecho_round_trip_variation_seconds_count", "a")), 2);
    // Compared with a tolerance, because differences of such decimal fractions are not exact in
    // binary.
    EXPECT_NEAR(*series_value(text, series("pathecho_round_trip_variation_seconds_sum", "a")), 0.005, 1e-12);
}

// All three directions are present from the first report, at 0 where nothing was lost, and later
// reports only add to them.
TEST(TargetMetrics, LossSeriesPartitionTheLoss) {
    MetricsRegistry registry;
    TargetMetrics metrics(registry, target("a"));
    const std::string forward = series("pathecho_packets_lost_total", "a", "direction=\"forward\"");
    const std::string backward = series("pathecho_packets_lost_total", "a", "direction=\"backward\"");
    const std::string unknown = series("pathecho_packets_lost_total", "a", "direction=\"unknown\"");
    metrics.packets_lost(0, 0, 4);
    std::string text = registry.serialize();
    EXPECT_EQ(series_value(text, unknown), 4);
    EXPECT_EQ(series_value(text, forward), 0);
    EXPECT_EQ(series_value(text, backward), 0);
    EXPECT_EQ(series_value(text, series("pathecho_loss_split_known", "a")), 0);

    // Learning the split affects later losses only: the four already counted as unknown stay
    // there, as a counter must not go down.
    metrics.set_loss_split_known(true);
    metrics.packets_lost(2, 1, 0);
    text = registry.serialize();
    EXPECT_EQ(series_value(text, forward), 2);
    EXPECT_EQ(series_value(text, backward), 1);
    EXPECT_EQ(series_value(text, unknown), 4);
    EXPECT_EQ(series_value(text, series("pathecho_loss_split_known", "a")), 1);
    // No other series of the family: a sum over direction is the loss.
    EXPECT_EQ(lines_with(text, "pathecho_packets_lost_total"), 3);
}

// The loop's thread updates while another thread scrapes: every scrape
// shows the target's figures from one moment.
TEST(TargetMetrics, AScrapeIsASnapshotOfEachTarget) {
    MetricsRegistry registry;
    TargetMetrics metrics(registry, target("a"));
    constexpr int kPackets = 20000;
    std::atomic<bool> done{false};
    // Plays the part of the event loop. Each packet is sent before it is reflected, and these are
    // two separate calls, so a scrape may fall between them.
    std::thread loop([&] {
        for (int i = 0; i < kPackets; ++i) {
            metrics.packet_sent();
            metrics.packet_reflected({0.001, 0.0001, 0.0004, 0.0005, 64});
        }
        done = true;
    });
    const std::string received = series("pathecho_packets_received_total", "a");
    const std::string count = series("pathecho_round_trip_seconds_count", "a");
    const std::string forward = series("pathecho_forward_delay_seconds_count", "a");
    const std::string sent = series("pathecho_packets_sent_total", "a");
    int scrapes = 0;
    std::string text;
    for (bool last = false; !last && scrapes < 100000; ++scrapes) {
        // The flag is read before the scrape, not after it. Once it is seen set, all packets have
        // been reported, so the scrape that follows is complete and can serve for the final check.
        // Read afterwards, the loop could end on a text that misses the last packets.
        last = done;
        text.clear();
        registry.write_exposition(&text);
        const double r = series_value(text, received).value_or(-1);
        // Both figures come from the same packet_reflected call, so they must agree exactly in
        // every scrape; a difference would mean that a half-made update was visible.
        ASSERT_EQ(series_value(text, count), r) << "scrape " << scrapes;
        ASSERT_EQ(series_value(text, forward), r);
        // Only at least as many, because a scrape between the two calls sees one packet sent and
        // not yet reflected.
        ASSERT_GE(series_value(text, sent).value_or(-1), r);
    }
    loop.join();
    EXPECT_EQ(series_value(text, received), kPackets);
}

// Gives two targets the same history, destroys one and checks that its lines are gone while the
// other's are untouched.
TEST(TargetMetrics, DestroyedTargetTakesAllItsSeriesWithIt) {
    MetricsRegistry registry;
    auto kept = std::make_unique<TargetMetrics>(registry, target("kept"));
    // Held by pointer so that it can be destroyed, and later created again, in the middle of the
    // test while the registry lives on.
    auto removed = std::make_unique<TargetMetrics>(registry, target("gone"));
    for (TargetMetrics *m : {kept.get(), removed.get()}) {
        m->packet_sent();
        m->set_loss_split_known(true);
        m->set_clock(ClockSide::kLocal, true, 0.001);
        m->session_started(1.7e9);
        m->packet_reflected({0.001, 0, 0.0005, 0.0005, 64});
    }
    EXPECT_EQ(series_value(registry.serialize(), "pathecho_targets"), 2);
    removed.reset();
    const std::string text = registry.serialize();
    EXPECT_EQ(lines_with(text, "target=\"gone\""), 0);
    EXPECT_EQ(series_value(text, series("pathecho_packets_sent_total", "kept")), 1);
    // The default series of a target that measured (no late, duplicate or
    // discarded reflection, no negative delay, no failed attempt: those
    // series come with their first event).
    EXPECT_EQ(lines_with(text, "target=\"kept\""), 33);
    EXPECT_EQ(lines_with(text, "pathecho_packets_late_total"), 0);
    EXPECT_EQ(series_value(text, "pathecho_targets"), 1);
    // A changed target comes back under its name with new series.
    removed = std::make_unique<TargetMetrics>(registry, target("gone"));
    // Starts at 0, not at the 1 the earlier target of this name had reached.
    EXPECT_EQ(series_value(registry.serialize(), series("pathecho_packets_sent_total", "gone")), 0);
}

TEST(MetricsRegistry, ProberWideSeries) {
    MetricsRegistry registry;
    registry.observe_send_lag(0.000015);
    // Half a second joins 15 microseconds: the small lag is first counted under 2e-05, and both
    // are counted under +Inf.
    registry.observe_send_lag(0.5);
    registry.config_reloaded(true, 1000);
    // A failed reload clears the success gauge but leaves the timestamp at 1000, the time of the
    // last reload that worked.
    registry.config_reloaded(false, 2000);
    registry.probe_rejected();
    const std::string text = registry.serialize();
    EXPECT_EQ(series_value(text, "pathecho_send_lag_seconds_bucket{le=\"1e-05\"}"), 0);
    EXPECT_EQ(series_value(text, "pathecho_send_lag_seconds_bucket{le=\"2e-05\"}"), 1);
    EXPECT_EQ(series_value(text, "pathecho_send_lag_seconds_bucket{le=\"+Inf\"}"), 2);
    EXPECT_EQ(series_value(text, "pathecho_config_last_reload_successful"), 0);
    EXPECT_EQ(series_value(text, "pathecho_config_last_reload_success_timestamp_seconds"), 1000);
    EXPECT_EQ(series_value(text, "pathecho_probes_rejected_total"), 1);
    EXPECT_EQ(lines_with(text, "pathecho_build_info{version=\""), 1);
}

}  // namespace
