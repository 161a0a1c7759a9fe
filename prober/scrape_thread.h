// The thread that builds every scrape's body (and the page at /). A
// scrape's exposition is megabytes at a thousand targets; glibc's allocator
// keeps what a thread freed for that thread's next use, so a body made on
// whichever HTTP worker served the scrape would stay behind once in every
// worker (36 of them). Built here, one scrape after another, into one buffer
// kept from scrape to scrape, that memory is held once: the HTTP workers
// only send the finished body and free it (back to this thread's arena) when
// it is sent. One at a time also bounds what scrapes cost, however many
// scrapers come at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct ScrapeBody {
    std::string octets;
    bool gzip = false;  // octets are the exposition in gzip (Content-Encoding: gzip)
};

class ScrapeThread {
public:
    // `exposition` appends the text to the buffer it is given; it runs on
    // this thread only. Signals must be blocked before this (the thread
    // inherits the mask).
    explicit ScrapeThread(std::function<void(std::string *)> exposition);
    // Answers the scrapes still waiting with nullptr and joins the thread.
    ~ScrapeThread();
    ScrapeThread(const ScrapeThread &) = delete;
    ScrapeThread &operator=(const ScrapeThread &) = delete;

    // Any thread: the body of one scrape, gzip-compressed when `gzip` (plain
    // text where compression fails); waits for the scrapes queued before it.
    // nullptr once the thread is stopping. `write`, where given, makes the
    // text instead of the exposition (another large body: the page at /).
    std::shared_ptr<const ScrapeBody> build(bool gzip, std::function<void(std::string *)> write = {});

private:
    struct Request;
    void serve();

    std::function<void(std::string *)> exposition_;
    std::string text_;  // this thread's; its capacity is kept
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Request>> queue_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is made
};
