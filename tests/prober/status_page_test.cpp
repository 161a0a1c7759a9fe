// The prober's page at / in a real browser: headless Chromium's screenshot
// of a page with a live, a lossy and a dead target is not blank and shows
// each state's badge; the page's text says each target's state and figures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/harness/packet_filter.h"
#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/prober/png_pixels.h"
#include "tests/prober/prober_http.h"

namespace {

using namespace std::chrono_literals;

// Runs the real server and prober in a private network and checks the status page twice: first its
// HTML over HTTP, then its look in a browser's screenshot. One server answers two of the targets,
// a packet filter takes some of the second's packets away, and the third target is refused. Server
// and filter must be in place before the prober starts, and the screenshot is taken only once the
// page has shown all three states.
constexpr uint16_t kMetricsPort = 9862;
constexpr const char *kChromium = "/usr/bin/chromium";

// The badges' colours on the page.
constexpr uint32_t kUpColour = 0x2e7d32;
constexpr uint32_t kLossyColour = 0xef8f00;
constexpr uint32_t kDownColour = 0xc62828;

TEST(StatusPage, ChromiumShowsALiveALossyAndADeadTarget) {
    // Fails instead of skipping, so a run without the browser cannot pass with this test quietly
    // left out.
    if (access(kChromium, X_OK) != 0) {
        GTEST_FAIL() << "chromium is missing (Debian package chromium; tools/install-deps tests installs it)";
    }
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(harness::staged_binary(SERVER_BINARY),
                             {"--stamp", "--stamp-port", "8620", "--allow", "127.0.0.0/8"}, {}, &error))
        << error;
    // 862 is the well-known TWAMP control port. Waiting for it keeps the prober from starting
    // against a server that does not listen yet.
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    // The TWAMP target loses every fourth packet on the way out.
    harness::PacketFilter filter;
    ASSERT_TRUE(filter.install(&error)) << error;
    // Numbers 3, 7, 11 and so on up to 399 make 100 rules. At the 50 ms interval they cover about
    // the first 20 s of a session's numbering; later packets pass.
    for (uint32_t seq = 3; seq < 400; seq += 4) {
        ASSERT_TRUE(filter.drop(harness::PacketFilter::Port::kDestination, 20000, 0, seq, &error)) << error;
    }
    const std::string dir = harness::make_temp_dir("pathecho-status-page");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the prober reads it.
    std::ofstream(dir + "/prober.yml")
        << "defaults:\n  interval: 50ms\n  timeout: 300ms\ntargets:\n"
           "  - {name: live, host: 127.0.0.1, protocol: stamp, port: 8620}\n"
           "  - {name: lossy, host: 127.0.0.1, receiver_port: 20000}\n"
           "  - {name: dead, host: 127.0.0.1, port: 9}\n"
           "modules:\n  tw: {count: 3}\n";
    // Readable by everyone whatever the umask, so a prober running as another user than the test
    // can open it.
    chmod((dir + "/prober.yml").c_str(), 0644);
    harness::ProgramRun prober;
    ASSERT_TRUE(prober.start(harness::staged_binary(PROBER_BINARY),
                             {"--config.file", dir + "/prober.yml", "--web.listen-address", "127.0.0.1:9862"}, {},
                             &error))
        << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(kMetricsPort); }, 10000ms)) << prober.err();
    std::string page;
    // Each try fetches the page anew into the outer variable, so the checks after the wait read
    // the very page that held all three badges at once.
    ASSERT_TRUE(harness::wait_until(
        [&] {
            page = prober_http::get("127.0.0.1", kMetricsPort, "/").body;
            return page.find(">up</span>") != std::string::npos && page.find(">lossy</span>") != std::string::npos &&
                   page.find(">down</span>") != std::string::npos;
        },
        15000ms))
        << page;
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("<polyline"), std::string::npos);  // the live target's medians
    EXPECT_NE(page.find(">refused</td>"), std::string::npos);  // the dead one's last failure
    EXPECT_NE(page.find("href=\"/metrics\""), std::string::npos);
    EXPECT_NE(page.find("/probe?debug=true&amp;module=tw&amp;target=127.0.0.1"), std::string::npos);

    const std::string shot = dir + "/page.png";
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--hide-scrollbars",
                                     "--user-data-dir=" + harness::make_temp_dir("pathecho-chromium"),
                                     "--window-size=1400,420", "--screenshot=" + shot,
                                     "http://127.0.0.1:9862/"};
    // Chromium's sandbox refuses to run as root without this.
    if (getuid() == 0) {
        args.insert(args.begin(), "--no-sandbox");
    }
    harness::RunOptions as_root;
    as_root.uid = 0;
    as_root.gid = 0;
    as_root.stage = false;
    as_root.merge_output = true;
    const harness::Finished browser = harness::run_to_exit(kChromium, args, as_root, 60000ms);
    ASSERT_TRUE(browser.exited) << browser.out;
    const auto image = png_pixels::decode(harness::read_file(shot));
    // Must stay fatal, since the lines below dereference the image.
    ASSERT_TRUE(image) << "no PNG screenshot: " << browser.out;
    EXPECT_EQ(image->width, 1400u);
    // Not blank: far from one colour everywhere.
    EXPECT_LT(png_pixels::count_colour(*image, 0xffffff, 2), image->rgb.size() / 3 * 98 / 100);
    for (const auto &[colour, state] : {std::pair{kUpColour, "up"}, std::pair{kLossyColour, "lossy"},
                                        std::pair{kDownColour, "down"}}) {
        SCOPED_TRACE(state);
        EXPECT_GT(png_pixels::count_colour(*image, colour), 50u);
    }
    // Copies the screenshot to the path in this variable. The colour checks above are not fatal,
    // so a picture that failed them is kept too.
    if (const char *keep = getenv("PATHECHO_KEEP_SCREENSHOT")) {
        std::ofstream(keep) << harness::read_file(shot);
    }
}

}  // namespace
