// The reflecting threads of --workers N (N > 1) as the main thread sees them:
// their STAMP reflectors (one socket each of the port's SO_REUSEPORT group,
// a share of the session table, the line limits of the whole server), the
// TWAMP test sessions each holds, and the hand-overs both ways. The control
// plane stays in the main thread: sessions are handed to the least loaded
// worker at StartSessions and taken back, with their counters, before their
// socket closes, so every line about a session is still the main thread's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "server/client_table.h"
#include "server/stamp_keys.h"
#include "server/stamp_reflector.h"
#include "server/stamp_settings.h"
#include "server/worker.h"

struct ServerState;

class WorkerPool {
public:
    explicit WorkerPool(int count);
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;
    ~WorkerPool();

    int size() const { return count_; }

    // Before start: worker `index` reflects STAMP on `socket`, with the
    // settings' session table divided between the workers and a copy of the
    // STAMP keys of its own. False (errno set) when the keys cannot be copied.
    bool give_stamp(int index, unique_fd socket, const StampSettings &settings, uint64_t hash_seed);

    // Starts the threads (after every privileged socket is bound and the
    // capabilities are given up). False, errno set, after a failure.
    bool start();

    // Stops and joins every thread. Their STAMP reflectors stay, for the
    // stop lines.
    void stop();

    // The server's stop, once the threads are joined: every STAMP session's
    // end line, then the summaries once.
    void stamp_stop();

    // The eventfd the main loop watches for the workers' notices.
    int notice_fd() const { return notices_.fd(); }

    // Hands session `held` to the least loaded worker; false (nothing
    // changed, *held given back) when no worker could take it.
    bool hand_over(std::unique_ptr<HandedSession> *held);
    // Takes session (slot, session) back from its worker; null when no
    // worker holds it.
    std::unique_ptr<HandedSession> take_back(int slot, int session);
    bool holds(int slot, int session) const { return assigned_.count(handed_key(slot, session)) != 0; }
    // Sessions held by each worker.
    const std::vector<int> &load() const { return load_; }

    // The notices waiting, each passed to f, but those of a hand-over that
    // has ended meanwhile.
    template <typename F>
    void take_notices(F f) {
        notices_.take_all([&](const WorkerNotice &notice) {
            const auto found = assigned_.find(handed_key(notice.slot, notice.session));
            if (found != assigned_.end() && found->second.generation == notice.generation) {
                f(notice);
            }
        });
    }

private:
    int count_;
    SharedStampLimits stamp_limits_;
    std::vector<StampKeys> stamp_keys_;                  // sized once: the reflectors point into it
    std::vector<std::optional<StampReflector>> stamps_;  // sized once: the workers point into it
    WorkerNotices notices_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<int> load_;
    // The worker that holds each handed session, by its handed_key.
    struct Assignment {
        int worker = 0;
        uint64_t generation = 0;
    };
    std::unordered_map<uint64_t, Assignment> assigned_;
    uint64_t next_generation_ = 1;
};

// StartSessions with workers: hands session j of the slot (its reflector
// state) to a worker, which reflects it from now on; the slot's REFWAIT then
// waits for the worker's notice. False when it stays with the main loop.
bool hand_over_session(ServerState &state, Slot *client, int j);

// Before session j's socket closes: takes it back from its worker with its
// reflector state. Nothing when no worker holds it.
void take_back_session(ServerState &state, Slot *client, int j);

// The main loop's step for the workers' notices: a session idle for REFWAIT
// gets its real last packet time back, so the sweep ends it.
void serve_worker_notices(ServerState &state);
