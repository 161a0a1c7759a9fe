#include <gtest/gtest.h>

#include <string>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"

using namespace std::chrono_literals;

TEST(Harness, UnprivilegedProgramBindsControlPortInPrivateNamespace) {
    std::string error;
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;

    harness::ProgramRun probe;
    ASSERT_TRUE(probe.start(BIND_PROBE_BINARY, {}, {}, &error)) << error;
    ASSERT_TRUE(probe.wait_for_out("bound 862 as uid 65534\n", 10s)) << probe.err();
    EXPECT_TRUE(harness::tcp_listening(862));
    EXPECT_GE(probe.count_fds(), 4);  // stdin, stdout, stderr, the listener

    probe.stop();
    EXPECT_FALSE(probe.running());
    EXPECT_EQ(probe.count_fds(), -1);
}

TEST(Harness, RunToExitCapturesStatusAndStreams) {
    const harness::Finished done = harness::run_to_exit("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(done.exited);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.out, "out\n");
    EXPECT_EQ(done.err, "err\n");
}
