// `cmake --install` into a temporary DESTDIR: every file lands where the
// install rules say, and the installed programs measure between themselves
// in a private network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness/program_run.h"
#include "tests/harness/test_network.h"
#include "tests/install/option_support.h"

namespace {

using namespace std::chrono_literals;

// An installation into a fresh DESTDIR, removed again at the end.
class Installation {
public:
    // `prefix` empty: the prefix the build was configured with.
    explicit Installation(const std::string &prefix = "") : destdir_(harness::make_temp_dir("pathecho-install")) {
        // The constructor doesn't report failure itself. Tests must check ok() before they use
        // path(), and can print log() for the reason.
        std::vector<std::string> args = {"--install", BUILD_DIR};
        // --prefix moves the files installed relative to the prefix. Those with absolute
        // destinations stay where the build configured them.
        if (!prefix.empty()) {
            args.insert(args.end(), {"--prefix", prefix});
        }
        // cmake takes DESTDIR from the environment and puts it in front of every destination. It
        // is unset again below so that programs started later don't inherit it.
        setenv("DESTDIR", destdir_.c_str(), 1);
        // The directories the install makes follow the umask: installed as
        // an administrator usually does (022), whatever the test runner's
        // own, so that the programs' user can reach the programs.
        const mode_t runner_umask = umask(022);
        result_ = harness::run_to_exit(CMAKE_COMMAND, args, {.uid = 0, .gid = 0, .stage = false}, 60000ms);
        // The umask belongs to the whole process, so it goes back as soon as cmake is done.
        umask(runner_umask);
        unsetenv("DESTDIR");
    }
    // The error_code overload keeps remove_all from reporting a failed removal by exception, which
    // would end the process if it left a destructor.
    ~Installation() {
        std::error_code ignored;
        std::filesystem::remove_all(destdir_, ignored);
    }
    // Two copies would own the same directory, and the first one destroyed would delete it under
    // the other.
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    bool ok() const { return !destdir_.empty() && result_.exited && result_.status == 0; }
    std::string log() const { return result_.out + result_.err; }
    // Plain concatenation, so `installed` must begin with a slash. The / operator of
    // std::filesystem::path would drop destdir_ in front of an absolute path.
    std::string path(const std::string &installed) const { return destdir_ + installed; }

private:
    std::string destdir_;
    harness::Finished result_;
};

// All three execute bits must be set: 0755 & 0111 is 0111 and passes, while 0744 & 0111 is 0100
// and fails.
bool executable(const std::string &path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

TEST(Install, EveryFileWhereItBelongs) {
    struct Case {
        const char *prefix;      // given to cmake --install; "" keeps the configured one
        std::string prefix_dir;  // where the prefix-relative files land
    };
    // Each case makes a full installation of its own, which is removed at the end of its round.
    for (const Case &c : {Case{"", INSTALL_PREFIX}, Case{"/opt/pathecho-prefix", "/opt/pathecho-prefix"}}) {
        SCOPED_TRACE(std::string("prefix ") + c.prefix);
        const Installation installation(c.prefix);
        ASSERT_TRUE(installation.ok()) << installation.log();
        // The path is DESTDIR, then the prefix, then the relative part, for example
        // <destdir>/opt/pathecho-prefix/ followed by INSTALL_BINDIR "/pathecho-client".
        const auto in_prefix = [&](const std::string &relative) {
            return installation.path(c.prefix_dir + "/" + relative);
        };
        EXPECT_TRUE(executable(in_prefix(INSTALL_BINDIR "/pathecho-client")));
        EXPECT_TRUE(executable(in_prefix(INSTALL_SBINDIR "/pathecho-server")));
        for (const char *file : {INSTALL_MANDIR "/man1/pathecho-client.1", INSTALL_MANDIR "/man8/pathecho-server.8",
                                 INSTALL_DOCDIR "/README.md", INSTALL_DOCDIR "/LICENSE"}) {
            EXPECT_TRUE(std::filesystem::is_regular_file(in_prefix(file))) << file;
        }
        EXPECT_FALSE(std::filesystem::exists(in_prefix(INSTALL_BINDIR "/pathecho-server")));
        // The unit and the defaults file have absolute places of their own.
        const std::string unit = harness::read_file(installation.path(UNIT_DIR "/pathecho-server.service"));
        // The line breaks at both ends make this match a whole line, so a commented-out or
        // extended ExecStart fails. The expected path has no DESTDIR in it, and it is the same for
        // both prefixes.
        EXPECT_NE(unit.find("\nExecStart=" FULL_SBINDIR "/pathecho-server $PATHECHO_SERVER_OPTIONS\n"),
                  std::string::npos)
            << unit;
        // The "-" after the equals sign tells systemd to carry on when the file is missing.
        EXPECT_NE(unit.find("\nEnvironmentFile=-" FULL_SYSCONFDIR "/default/pathecho-server\n"), std::string::npos);
        const std::string defaults = harness::read_file(installation.path(FULL_SYSCONFDIR "/default/pathecho-server"));
        // The line must end right after the equals sign, so shipping a preset option would fail
        // here.
        EXPECT_NE(defaults.find("\nPATHECHO_SERVER_OPTIONS=\n"), std::string::npos) << defaults;
    }
}

#ifdef PROBER_INSTALLED
TEST(Install, ProberWithItsUnitManualAndConfiguration) {
    const Installation installation;
    ASSERT_TRUE(installation.ok()) << installation.log();
    EXPECT_TRUE(executable(installation.path(FULL_BINDIR "/pathecho-prober")));
    EXPECT_TRUE(std::filesystem::is_regular_file(
        installation.path(INSTALL_PREFIX "/" INSTALL_MANDIR "/man1/pathecho-prober.1")));
    const std::string unit = harness::read_file(installation.path(UNIT_DIR "/pathecho-prober.service"));
    EXPECT_NE(unit.find("\nExecStart=" FULL_BINDIR "/pathecho-prober --config.file " FULL_SYSCONFDIR
                        "/pathecho/prober.yml\n"),
              std::string::npos)
        << unit;
    // For systemd an empty assignment clears the set, leaving the service no capabilities.
    EXPECT_NE(unit.find("\nCapabilityBoundingSet=\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(installation.path(FULL_SYSCONFDIR "/pathecho/prober.yml")));
}
#endif

TEST(Install, InstalledPairMeasures) {
    const Installation installation;
    ASSERT_TRUE(installation.ok()) << installation.log();
    std::string error;
    // The process stays in this namespace afterwards, so later tests in the same process run there
    // too.
    ASSERT_TRUE(harness::enter_private_network(&error)) << error;
    harness::ProgramRun server;
    ASSERT_TRUE(server.start(installation.path(FULL_SBINDIR "/pathecho-server"), {}, {.stage = false}, &error))
        << error;
    // The server got no options, so 862 has to be its default port. The client must not start
    // before the server listens, or its connection would be refused.
    ASSERT_TRUE(harness::wait_until([] { return harness::tcp_listening(862); }, 10000ms)) << server.err();
    // "-m 5" is where the 5 in both "0/5" checks comes from.
    const harness::Finished client = harness::run_to_exit(installation.path(FULL_BINDIR "/pathecho-client"),
                                                          {"-s", "127.0.0.1", "-m", "5"}, {.stage = false});
    ASSERT_TRUE(client.exited);
    EXPECT_EQ(client.status, 0) << client.err;
    EXPECT_NE(client.out.find("RT Lost packets: 0/5,  RT Loss Ratio: 0.00%\n"), std::string::npos) << client.out;
    // The client has exited, so its output is complete, but the server is still running and may
    // write its summary a little later. Hence a wait here and not a plain search.
    EXPECT_TRUE(server.wait_for_err("Session: 0, FW Lost packets: 0/5", 5000ms)) << server.err();
}

// Enabled by itself once the programs know --version; skipped until then.
TEST(Install, InstalledProgramsShowTheProjectVersion) {
    const Installation installation;
    ASSERT_TRUE(installation.ok()) << installation.log();
    for (const std::string program : {FULL_BINDIR "/pathecho-client", FULL_SBINDIR "/pathecho-server"}) {
        SCOPED_TRACE(program);
        const harness::Finished run = harness::run_to_exit(installation.path(program), {"--version"}, {.stage = false});
        ASSERT_TRUE(run.exited);
        // This comes before the status check, because a program that rejects the option would fail
        // there. GTEST_SKIP leaves the whole test, so the programs after this one aren't tried
        // either.
        if (install_tests::option_unknown(run, "--version")) {
            GTEST_SKIP() << "no --version yet";
        }
        EXPECT_EQ(run.status, 0) << run.err;
        // The output has to name the program without its directory: the last part of the path,
        // such as "pathecho-client".
        const std::string name = std::filesystem::path(program).filename().string();
        EXPECT_NE(run.out.find(name), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(PROJECT_VERSION_TEXT), std::string::npos) << run.out;
    }
}

}  // namespace
