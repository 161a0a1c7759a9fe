// Runs a real program the way the tests need it: forked and executed directly
// (the pid held is the program's), as an unprivileged user, from a copy that
// user can execute, stdin from /dev/null, stdout and stderr captured in files.
// Every wait is bounded; the destructor ends the process by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

inline constexpr uid_t kUnprivilegedId = 65534;

// When set, the engine every pathecho-server run by ProgramRun is given
// (--io-engine=VALUE, before the test's own arguments).
inline constexpr const char *kServerEngineVariable = "PATHECHO_TEST_IO_ENGINE";

struct RunOptions {
    uid_t uid = kUnprivilegedId;  // 0 keeps the test's own (root) identity
    gid_t gid = kUnprivilegedId;
    long nofile_limit = 0;        // RLIMIT_NOFILE for the program; 0 inherits
    bool merge_output = false;    // stderr into the same file as stdout
    bool stage = true;            // run a staged copy (false: run the path as it is)
    int netns_fd = -1;            // a network namespace to run in (TestHosts::netns); -1: the test's
};

// A fresh directory under /tmp that uid 65534 can enter (mode 0755); empty
// when it cannot be made. It is removed when the test process exits, if
// nothing removed it before.
std::string make_temp_dir(const char *prefix);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// A copy of `path` in a directory that uid 65534 can read and execute; one
// copy per path and test process.
std::string staged_binary(const std::string &path);

// Polls `done` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()> &done, milliseconds timeout);

// Sends SIGSTOP to `pid` and waits (bounded) until the process is seen stopped.
bool stop_process(pid_t pid, milliseconds timeout = milliseconds(5000));

class ProgramRun {
public:
    ProgramRun() = default;
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;
    ~ProgramRun();

    // Starts `binary` with argv[0] = its file name and then `args`.
    bool start(const std::string &binary, const std::vector<std::string> &args, const RunOptions &options = {},
               std::string *error = nullptr);

    pid_t pid() const { return pid_; }
    bool running();

    // Waits for the exit; *status is the exit status, or 128 + signal.
    bool wait_exit(milliseconds timeout, int *status);

    // SIGTERM, then SIGKILL after a bounded wait; reaps the process.
    void stop();

    std::string out() const;
    std::string err() const;
    bool wait_for_out(const std::string &text, milliseconds timeout);
    bool wait_for_err(const std::string &text, milliseconds timeout);

    // Open descriptors of the running program (/proc/PID/fd), -1 when gone.
    int count_fds() const;
    // Resident set size in KiB (/proc/PID/status VmRSS), -1 when gone.
    long resident_kib() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    int exit_status_ = -1;
    std::string dir_;
    std::string out_path_;
    std::string err_path_;
};

struct Finished {
    bool exited = false;  // false: still running at the time limit (then killed)
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end under a time limit.
Finished run_to_exit(const std::string &binary, const std::vector<std::string> &args, const RunOptions &options = {},
                     milliseconds timeout = milliseconds(20000));

}  // namespace harness
