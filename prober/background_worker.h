// A few threads for the slow steps of setting up a session, name look-ups
// (getaddrinfo may wait seconds for a silent name server) and PBKDF2 key
// derivation (tens of milliseconds at a Count of 32768), so that no target's
// set-up delays another target's packets. A job's result comes back to the
// loop thread through the loop's inbox.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "prober/loop_inbox.h"

class BackgroundWorker {
public:
    using JobId = uint64_t;

    // Starts `threads` threads. Signals must be blocked before this (the
    // threads inherit the mask).
    BackgroundWorker(LoopInbox &inbox, int threads);
    // Lets the running jobs finish and joins the threads; jobs not started are dropped.
    ~BackgroundWorker();
    BackgroundWorker(const BackgroundWorker &) = delete;
    BackgroundWorker &operator=(const BackgroundWorker &) = delete;

    // Loop thread: runs `work` on a worker thread, then `done` on the loop
    // thread, unless the job was cancelled by then. `work` must own
    // everything it touches (copies, not references into loop state).
    JobId post(std::function<void()> work, std::function<void()> done);
    // Loop thread: `done` of this job will not run (its work may still).
    void cancel(JobId id) { live_->erase(id); }

    std::size_t pending() const { return live_->size(); }

private:
    struct Job {
        JobId id;
        std::function<void()> work;
        std::function<void()> done;
    };
    void serve();

    LoopInbox &inbox_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    JobId next_ = 1;
    // Loop thread only; shared with the completions in the inbox, which may
    // outlive the worker.
    std::shared_ptr<std::unordered_set<JobId>> live_ = std::make_shared<std::unordered_set<JobId>>();
};
