// Work handed to the event loop from other threads (the HTTP server's, the
// background workers'): queued under a lock and announced through an
// eventfd that the loop watches, so the work itself runs on the loop thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "common/unique_fd.h"
#include "prober/event_loop.h"

class LoopInbox {
public:
    // Makes the eventfd and watches it on `loop`; valid() tells whether that worked.
    explicit LoopInbox(EventLoop &loop);
    ~LoopInbox();
    LoopInbox(const LoopInbox &) = delete;
    LoopInbox &operator=(const LoopInbox &) = delete;

    bool valid() const { return ready_; }

    // From any thread: `work` runs on the loop's thread at its next pass.
    void post(std::function<void()> work);

private:
    void run_posted();

    EventLoop &loop_;
    unique_fd event_;
    bool ready_ = false;
    std::mutex lock_;
    std::deque<std::function<void()>> posted_;
};
