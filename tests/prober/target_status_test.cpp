/*
 * Exercises the delay history, the per-target status and the HTML status page in process, with no
 * reflector. The status tests feed a TargetStatus session and packet events and check its two
 * outputs: the view that the page is made from and the text the registry serializes. Each
 * expectation there depends on the events before it, so their order matters. The page test fills a
 * view by hand and looks only at the markup.
 */
#include "prober/target_status.h"

#include <gtest/gtest.h>

#include "prober/status_page.h"
#include "tests/prober/exposition.h"

namespace {

TEST(DelayHistory, AMinuteIsItsMinMedianAndMaxAndAnHourIsKept) {
    DelayHistory history;
    uint64_t random = 1;
    // Minute 0: 1 ms to 999 ms; one band of it, whatever the sample kept.
    for (int i = 1; i < 1000; ++i) {
        // Each step of this generator feeds the next, so the sample is the same in each run; the
        // unsigned product wraps at 64 bits by definition.
        history.add(0, i * 1e-3, random = random * 6364136223846793005ULL + 1);
    }
    auto bands = history.bands(0);
    ASSERT_EQ(bands.size(), 1u);
    // Min and max must be exact over all 999 delays, while the median may lie between 0.3 and 0.7.
    EXPECT_FLOAT_EQ(bands[0].min, 1e-3f);
    EXPECT_FLOAT_EQ(bands[0].max, 0.999f);
    EXPECT_NEAR(bands[0].median, 0.5, 0.2);  // from a sample of 64
    // Two hours of one delay a minute: only the last 60 minutes stay.
    for (int64_t minute = 1; minute <= 120; ++minute) {
        history.add(minute, 0.01, random);
    }
    bands = history.bands(120);
    ASSERT_EQ(bands.size(), static_cast<std::size_t>(kHistoryMinutes));
    // Minutes 61 to 120 inclusive make 60 bands, so minute 60 has just dropped out.
    EXPECT_EQ(bands.front().minute, 61);
    EXPECT_EQ(bands.back().minute, 120);
    EXPECT_EQ(history.bands(200).size(), 0u);  // an hour later, nothing
}

TEST(TargetStatus, StateFollowsTheSessionAndTheRecentLoss) {
    MetricsRegistry registry;
    TargetConfig config;
    config.name = "t";
    config.host = "reflector.example";
    TargetStatus status(registry, config);
    EXPECT_EQ(status.view(0).state, TargetState::kStarting);
    // A refused first attempt is enough to leave kStarting, and its result becomes the failure
    // text.
    status.session_attempt(AttemptResult::kRefused);
    EXPECT_EQ(status.view(0).state, TargetState::kDown);
    EXPECT_EQ(status.view(0).last_failure, "refused");
    status.session_attempt(AttemptResult::kOk);
    status.session_address("192.0.2.7");
    status.set_up(true);
    status.packet_sent();
    status.packet_reflected({0.004, 0.0, 0.0015, 0.0025, std::nullopt});
    TargetView view = status.view(0);
    EXPECT_EQ(view.state, TargetState::kUp);
    EXPECT_EQ(view.round_trip, 0.004);
    EXPECT_EQ(view.address, "192.0.2.7");
    status.packets_lost(1, 0, 0);
    EXPECT_EQ(status.view(0).state, TargetState::kLossy);
    // Enough reflections to push the lost packet out, wherever it sits among the recent ones.
    for (std::size_t i = 0; i < kRecentPackets; ++i) {
        status.packet_reflected({0.004, 0.0, std::nullopt, std::nullopt, std::nullopt});
    }
    EXPECT_EQ(status.view(0).state, TargetState::kUp);  // the loss left the window
    status.set_up(false);
    status.session_ended(SessionEnd::kSilent);
    EXPECT_EQ(status.view(0).state, TargetState::kDown);
    EXPECT_EQ(status.view(0).last_failure, "silent");

    // Its info series: the address last looked up, the last failure's reason.
    const std::string text = registry.serialize();
    // Matching only the prefix counts the series under any labels, so one left over from before
    // the address was known would make this 2.
    EXPECT_EQ(prober_test::lines_with(text, "pathecho_target_info{"), 1);
    EXPECT_EQ(prober_test::lines_with(text, "address=\"192.0.2.7\",host=\"reflector.example\",mode=\"unauthenticated\","
                                            "port=\"862\",protocol=\"twamp\",target=\"t\"} 1"),
              1);
    EXPECT_EQ(prober_test::lines_with(text, "pathecho_last_failure_info{protocol=\"twamp\",reason=\"silent\",target=\"t\"} 1"),
              1);
}

// The info series' mode: TWAMP's security mode, STAMP's authenticated mode
// where a key file is set.
TEST(TargetStatus, InfoModeNamesTheSecurityModeOfEitherProtocol) {
    const struct {
        Protocol protocol;
        Mode mode;
        const char *key_file;
        const char *label;
    } rows[] = {
        {Protocol::kTwamp, kModeUnauthenticated, "", "unauthenticated"},
        {Protocol::kTwamp, kModeAuthenticated, "k", "authenticated"},
        {Protocol::kTwamp, kModeEncrypted, "k", "encrypted"},
        {Protocol::kTwamp, kModeHybrid, "k", "mixed"},
        {Protocol::kStamp, kModeUnauthenticated, "", "unauthenticated"},
        {Protocol::kStamp, kModeUnauthenticated, "k", "authenticated"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        MetricsRegistry registry;
        TargetConfig config;
        config.name = "t";
        config.host = "h";
        config.packets.protocol = row.protocol;
        config.packets.mode = row.mode;
        config.packets.key_file = row.key_file;
        TargetStatus status(registry, config);
        // No event has been fed in yet: the label must be right from construction on.
        EXPECT_EQ(prober_test::lines_with(registry.serialize(), std::string("mode=\"") + row.label + "\""), 1);
    }
}

TEST(StatusPage, EscapesWhatTheConfigurationWrote) {
    TargetView view;
    view.name = "<script>alert('x')</script>";
    view.host = "a\"b";
    const std::string page = status_page_html({view}, PageLinks{}, 0);
    // This searches the whole page, so the page may not hold a bare script tag of its own either.
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a&quot;b"), std::string::npos);
    // The view's state was not set, so this is how its default is shown.
    EXPECT_NE(page.find(">starting</span>"), std::string::npos);
}

}  // namespace
