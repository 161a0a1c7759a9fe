/*
 * Runs posted jobs on a fixed set of threads and sends each completion through the loop's inbox.
 * An id stays in live_ from post until its completion runs or the job is cancelled. Only the loop
 * thread touches live_, so lock_ guards just queue_ and stopping_.
 */
#include "prober/background_worker.h"

BackgroundWorker::BackgroundWorker(LoopInbox &inbox, int threads) : inbox_(inbox) {
    for (int i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { serve(); });
    }
}

BackgroundWorker::~BackgroundWorker() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (auto &thread : threads_) {
        thread.join();
    }
}

BackgroundWorker::JobId BackgroundWorker::post(std::function<void()> work, std::function<void()> done) {
    const JobId id = next_++;
    live_->insert(id);
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(Job{id, std::move(work), std::move(done)});
    }
    wake_.notify_one();
    return id;
}

void BackgroundWorker::serve() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is read, since the destructor empties the queue and front()
            // would then have no job.
            if (stopping_) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock, so a slow job does not hold up post or the other threads.
        job.work();
        inbox_.post([live = live_, id = job.id, done = std::move(job.done)] {
            if (live->erase(id) != 0) {
                done();
            }
        });
    }
}
