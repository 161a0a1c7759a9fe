/*
 * Builds one scrape body at a time on a thread of its own. build() queues a Request and sleeps
 * until its answered flag is set; serve() takes requests from the front, writes and perhaps
 * compresses the text outside the lock, then stores the body. lock_ guards the queue, the stopping
 * flag and the answers, while the text buffer is used only by the serving thread.
 */
#include "prober/scrape_thread.h"

#include "prober/gzip_body.h"

struct ScrapeThread::Request {
    bool gzip = false;
    std::function<void(std::string *)> write;
    bool answered = false;
    std::shared_ptr<const ScrapeBody> body;
};

ScrapeThread::ScrapeThread(std::function<void(std::string *)> exposition)
    : exposition_(std::move(exposition)), thread_([this] { serve(); }) {}

ScrapeThread::~ScrapeThread() {
    {
        const std::lock_guard lock(lock_);
        stopping_ = true;
        // A request already taken by serve() is no longer in the queue, so it is finished and
        // answered with its body before the join returns; the queued ones wake with a null body.
        for (const auto &request : queue_) {
            request->answered = true;
        }
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

std::shared_ptr<const ScrapeBody> ScrapeThread::build(bool gzip, std::function<void(std::string *)> write) {
    auto request = std::make_shared<Request>();
    request->gzip = gzip;
    request->write = std::move(write);
    std::unique_lock lock(lock_);
    if (stopping_) {
        return nullptr;
    }
    queue_.push_back(request);
    // Builders and the serving thread sleep on the same condition variable, so notify_one could
    // wake the wrong one.
    wake_.notify_all();
    wake_.wait(lock, [&] { return request->answered; });
    return std::move(request->body);
}

void ScrapeThread::serve() {
    std::unique_lock lock(lock_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const std::shared_ptr<Request> request = queue_.front();
        queue_.pop_front();
        lock.unlock();
        // Made here, so that its memory is this thread's.
        auto body = std::make_shared<ScrapeBody>();
        text_.clear();
        (request->write ? request->write : exposition_)(&text_);
        if (request->gzip) {
            if (std::optional<std::string> packed = gzip_compress(text_)) {
                body->octets = std::move(*packed);
                body->gzip = true;
            }
        }
        if (!body->gzip) {
            body->octets = text_;  // a copy: the buffer keeps its capacity
        }
        lock.lock();
        request->body = std::move(body);
        request->answered = true;
        wake_.notify_all();
    }
}
