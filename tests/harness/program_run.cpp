/*
 * Starts a program in a forked child, follows it by polling, and hands back its exit status and
 * captured output. start() prepares paths, arguments and capture files, then forks; the child sets
 * up its descriptors, limits, namespace and identity before exec. running() is the one place that
 * reaps the child, and wait_exit() and stop() go through it, so the status is collected once and
 * kept. Output is read from files in a directory that lives as long as the ProgramRun.
 */
#include "tests/harness/program_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace harness {

namespace {

// Every directory make_temp_dir made in this process, removed (with what is
// left inside) when the process exits normally. Children that fail to exec
// leave with _exit and so never run this.
class TempDirs {
public:
    TempDirs() = default;
    TempDirs(const TempDirs &) = delete;
    TempDirs &operator=(const TempDirs &) = delete;
    // The error_code overload does not throw, which a destructor needs, and a directory already
    // removed by its ProgramRun is no error.
    ~TempDirs() {
        for (const std::string &dir : dirs_) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }

    void add(const std::string &dir) {
        const std::lock_guard<std::mutex> lock(mutex_);
        dirs_.push_back(dir);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> dirs_;
};

TempDirs &temp_dirs() {
    static TempDirs dirs;
    return dirs;
}

}  // namespace

std::string make_temp_dir(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return {};
    }
    // mkdtemp makes the directory with mode 0700, which would shut out the unprivileged user.
    chmod(buffer.data(), 0755);
    temp_dirs().add(buffer.data());
    return buffer.data();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Later calls return the same copy, so what a test sets on that file, such as a capability, is
// still there when start() runs it.
std::string staged_binary(const std::string &path) {
    static std::map<std::string, std::string> staged;
    auto found = staged.find(path);
    if (found != staged.end()) {
        return found->second;
    }
    const std::string dir = make_temp_dir("pathecho-bin");
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    staged[path] = copy;
    return copy;
}

bool wait_until(const std::function<bool()> &done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look after the deadline, so a condition that came true during the sleep is
            // not missed. Even a zero timeout checks `done`.
            return done();
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

bool stop_process(pid_t pid, milliseconds timeout) {
    if (kill(pid, SIGSTOP) != 0) {
        return false;
    }
    // kill() only sends the signal, so the state is polled: in "1234 (prog) T 1" the third word is
    // the state.
    return wait_until(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string id, name, state;
            stat >> id >> name >> state;
            return state == "T";
        },
        timeout);
}

// The process ends first, as it may still be writing to files in the directory.
ProgramRun::~ProgramRun() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Use one object per run, since dir_ and pid_ are overwritten here. True means only that the fork
// succeeded; a failure in the child shows later as an exit status from 124 to 127.
bool ProgramRun::start(const std::string &binary, const std::vector<std::string> &args, const RunOptions &options,
                       std::string *error) {
    // Reports errno, so it must be called straight after the call that failed.
    auto fail = [&](const std::string &why) {
        if (error != nullptr) {
            *error = why + ": " + strerror(errno);
        }
        return false;
    };
    dir_ = make_temp_dir("pathecho-run");
    if (dir_.empty()) {
        return fail("mkdtemp");
    }
    out_path_ = dir_ + "/stdout";
    err_path_ = options.merge_output ? out_path_ : dir_ + "/stderr";

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    const std::string staged = options.stage ? staged_binary(binary) : binary;
    std::vector<std::string> words;
    words.push_back(std::filesystem::path(binary).filename().string());
    // The server's namespace tests run once for each test-packet engine: the
    // test run names the one to use (the default run leaves the server's own).
    const char *engine = getenv(kServerEngineVariable);
    if (words[0] == "pathecho-server" && engine != nullptr && engine[0] != '\0') {
        words.push_back(std::string("--io-engine=") + engine);
    }
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into `words`, which must not change from here until exec.
    for (auto &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Merged output shares one open file and so one offset; two separate opens would overwrite
    // each other's text.
    const int err_fd = options.merge_output ? out_fd
                                            : open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
        return fail("open capture files");
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(126);
        }
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Sets soft and hard limit alike, while still root, because raising a hard limit needs
        // privilege.
        if (options.nofile_limit > 0) {
            rlimit limit = {static_cast<rlim_t>(options.nofile_limit), static_cast<rlim_t>(options.nofile_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Entering a namespace needs privilege too, so it comes before the change of user.
        if (options.netns_fd >= 0 && setns(options.netns_fd, CLONE_NEWNET) != 0) {
            _exit(124);
        }
        if (options.uid != 0) {
            // The user id goes last: after it the process could no longer change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(options.gid) != 0 || setuid(options.uid) != 0) {
                _exit(125);
            }
        }
        // Returns only on failure. O_CLOEXEC closes the original descriptors here, while the
        // copies made by dup2 stay open.
        execv(staged.c_str(), argv.data());
        _exit(127);
    }
    close(in_fd);
    close(out_fd);
    if (err_fd != out_fd) {
        close(err_fd);
    }
    pid_ = child;
    reaped_ = false;
    return true;
}

// Collects the exit status as a side effect. Once reaped, the pid may belong to another process,
// so it is never waited on again. Death by SIGKILL is stored as 128 + 9 = 137; a process that is
// merely stopped still counts as running.
bool ProgramRun::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        reaped_ = true;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return result == 0;
}

// *status is left untouched when the time runs out.
bool ProgramRun::wait_exit(milliseconds timeout, int *status) {
    const bool ended = wait_until([this] { return !running(); }, timeout);
    if (ended && status != nullptr) {
        *status = exit_status_;
    }
    return ended;
}

void ProgramRun::stop() {
    if (pid_ <= 0 || !running()) {
        return;
    }
    kill(pid_, SIGTERM);
    // A process held by SIGSTOP does not act on SIGTERM, so it uses up these three seconds and
    // then falls to SIGKILL.
    if (!wait_exit(milliseconds(3000), nullptr)) {
        kill(pid_, SIGKILL);
        wait_exit(milliseconds(10000), nullptr);
    }
}

std::string ProgramRun::out() const { return read_file(out_path_); }
std::string ProgramRun::err() const { return read_file(err_path_); }

// Searches all output since the start, so earlier text matches at once. The program's exit does
// not cut the wait short.
bool ProgramRun::wait_for_out(const std::string &text, milliseconds timeout) {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool ProgramRun::wait_for_err(const std::string &text, milliseconds timeout) {
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout);
}

int ProgramRun::count_fds() const {
    if (reaped_) {
        return -1;
    }
    const std::string path = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

long ProgramRun::resident_kib() const {
    if (reaped_) {
        return -1;
    }
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:   1234 kB", stol skips the blanks and stops at the unit, giving 1234.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

Finished run_to_exit(const std::string &binary, const std::vector<std::string> &args, const RunOptions &options,
                     milliseconds timeout) {
    Finished finished;
    ProgramRun run;
    std::string error;
    if (!run.start(binary, args, options, &error)) {
        finished.err = error;
        return finished;
    }
    // Recorded before stop(), so a program killed at the limit keeps exited false and status -1.
    // The output is read after stop(), when the program can add no more.
    finished.exited = run.wait_exit(timeout, &finished.status);
    run.stop();
    finished.out = run.out();
    finished.err = run.err();
    return finished;
}

}  // namespace harness
