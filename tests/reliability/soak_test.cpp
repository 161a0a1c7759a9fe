// A long run of the real server: many client runs of three sessions, eight at
// a time, some killed mid-run. Afterwards the server holds the descriptors it
// held after start-up, its resident memory has not grown beyond a small margin
// over a warm-up run, and it still completes a clean measurement.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRuns = 100;
constexpr int kParallel = 8;
constexpr long kResidentMarginKib = 1024;

const std::vector<std::string> kClientArgs = {"-s", "127.0.0.1", "-n", "3", "-m", "5"};

bool clean_run(const harness::Finished &run) {
    return run.exited && run.status == 0 &&
           run.out.find("RT Lost packets: 0/5,  RT Loss Ratio: 0.00%\n") != std::string::npos;
}

TEST(Soak, ServerKeepsNoDescriptorOrMemoryAfterManyRuns) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(SERVER_BINARY, {}, {}, &error)) << error;
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10s)) << server.err();
    const int startup_fds = server.count_fds();
    ASSERT_GT(startup_fds, 0);

    const harness::Finished warm_up = harness::run_to_exit(CLIENT_BINARY, kClientArgs, {}, 60s);
    ASSERT_TRUE(clean_run(warm_up)) << warm_up.out << warm_up.err;
    const long warm_resident = server.resident_kib();
    ASSERT_GT(warm_resident, 0);

    int started = 0;
    int clean = 0;
    int killed = 0;
    while (started < kRuns) {
        std::vector<std::unique_ptr<harness::ProgramRun>> wave;
        for (int i = 0; i < kParallel && started < kRuns; ++i, ++started) {
            auto run = std::make_unique<harness::ProgramRun>();
            ASSERT_TRUE(run->start(CLIENT_BINARY, kClientArgs, {}, &error)) << error;
            wave.push_back(std::move(run));
        }
        // Every fourth run of a wave is killed, at a different moment of its
        // life (set-up, the StartSessions pause, the measurement); the others
        // run to their end.
        const auto wave_start = std::chrono::steady_clock::now();
        for (std::size_t i = 3; i < wave.size(); i += 4) {
            std::this_thread::sleep_until(wave_start + std::chrono::milliseconds(400 + 175 * static_cast<int>(i - 3)));
            kill(wave[i]->pid(), SIGKILL);
            ++killed;
        }
        for (std::size_t i = 0; i < wave.size(); ++i) {
            int status = -1;
            ASSERT_TRUE(wave[i]->wait_exit(60s, &status)) << "client run did not end";
            if (i % 4 != 3 && status == 0 && wave[i]->out().find("RT Lost packets: 0/5,") != std::string::npos) {
                ++clean;
            }
        }
    }
    EXPECT_EQ(clean, kRuns - killed);
    ASSERT_TRUE(server.running()) << server.err();

    EXPECT_TRUE(harness::wait_until([&] { return server.count_fds() == startup_fds; }, 20s))
        << "descriptors after start-up " << startup_fds << ", now " << server.count_fds();
    EXPECT_LE(server.resident_kib(), warm_resident + kResidentMarginKib);

    const harness::Finished last = harness::run_to_exit(CLIENT_BINARY, kClientArgs, {}, 60s);
    EXPECT_TRUE(clean_run(last)) << last.out << last.err;
}

}  // namespace
