/*
 * Runs threads that reflect STAMP and TWAMP test packets, each waiting on its own epoll instance
 * or, with the io_uring engine, on a ring. adopt(), take_back() and stop() push an order and then
 * raise the worker's eventfd; serve_orders() carries the orders out on the worker's thread, so
 * held_ is touched by that thread alone and needs no lock. A pass of run() waits for a packet, an
 * order or the nearest deadline, then serves orders, packets, STAMP housekeeping and idle notices
 * in that order. Only take_back() waits for a reply, which comes back through answer_ under
 * answer_lock_.
 */
#include "server/worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "server/deadlines.h"
#include "server/io_engine.h"
#include "server/reflector.h"
#include "server/server_state.h"

namespace {

// What a descriptor is to the worker; kept with it in the loop's list.
enum class WorkerWatched : uint32_t { kWake, kStamp, kTest };

// The kind fills the upper 32 bits and the index the lower 32, and run() splits them again: kTest
// (2) with index 5 gives 0x200000005. The cast to uint32_t keeps a negative index from spreading
// its sign bits over the kind.
uint64_t worker_tag(WorkerWatched kind, int index = 0) {
    return static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(index);
}

// Descriptors beyond this many in one wait stay ready and are reported by a later one.
constexpr int kWorkerReadyEvents = 64;
// The STAMP housekeeping (idle sessions, summaries) of a worker under traffic:
// every so often rather than every pass, since its limits are the server's
// and behind a lock. A summary is then at most this late.
constexpr uint64_t kStampCheckUsec = 100000;
constexpr uint64_t kUsecPerMsec = 1000;

bool add_to_loop(int loop, int fd, uint64_t tag) {
    epoll_event event = {};
    event.events = EPOLLIN;  // level-triggered: what a pass leaves is reported again
    event.data.u64 = tag;
    return epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event) == 0;
}

// One read sets the counter back to zero, so several wakes collapse into one. With nothing to read
// the non-blocking descriptor fails with EAGAIN, which ends the loop.
void clear_eventfd(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// The result can be ignored: the write gives EAGAIN only when the counter is at its maximum, and
// then the descriptor is readable anyway.
void signal_eventfd(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

Worker::Worker(int index, StampReflector *stamp, WorkerNotices *notices)
    : index_(index), stamp_(stamp), notices_(notices) {}

// Destroying a std::thread that is still joinable would terminate the process.
Worker::~Worker() { stop(); }

bool Worker::start() {
    loop_fd_.reset(epoll_create1(EPOLL_CLOEXEC));
    wake_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!loop_fd_.valid() || !wake_fd_.valid() ||
        !add_to_loop(loop_fd_.get(), wake_fd_.get(), worker_tag(WorkerWatched::kWake))) {
        return false;
    }
    if (io_engine_in_use() == IoEngine::kIoUring) {
        // The sessions' keys are their handed_key; the STAMP socket's the one after.
        ring_ = std::make_unique<UringEngine>(ring_keys());
        // The ring is made here but enabled in run(), by the thread that will use it; the STAMP
        // receive armed now waits for that.
        if (!ring_->init(loop_fd_.get(), true) ||
            (stamp_ != nullptr && !ring_->arm(stamp_->socket.get(), stamp_ring_key()))) {
            return false;
        }
    } else if (stamp_ != nullptr &&
               !add_to_loop(loop_fd_.get(), stamp_->socket.get(), worker_tag(WorkerWatched::kStamp))) {
        return false;
    }
    // std::thread reports a failure by exception; the socket layer uses none.
    try {
        // Comes last because the new thread uses the epoll instance and the ring without a lock,
        // so they must be complete before it runs.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &failure) {
        errno = failure.code().value();
        return false;
    }
    return true;
}

// Does nothing for a worker that never started, failed to start or was already joined, so a call
// before the destructor's is harmless.
void Worker::stop() {
    if (!thread_.joinable()) {
        return;
    }
    Order order;
    order.command = Command::kStop;
    while (!orders_.push(std::move(order))) {
        wake();  // full: the worker empties it on its next pass
        std::this_thread::yield();
    }
    wake();
    thread_.join();
}

bool Worker::adopt(std::unique_ptr<HandedSession> *session) {
    Order order;
    order.command = Command::kAdopt;
    // The key is read before the next line moves the session away.
    order.index = handed_key((*session)->slot, (*session)->session);
    order.session = std::move(*session);
    if (!orders_.push(std::move(order))) {
        *session = std::move(order.session);
        return false;
    }
    wake();
    return true;
}

// With the ring there is nothing to add here, since serve_orders() arms the socket on the worker's
// thread.
bool Worker::watch_session(int fd, int index) {
    return ring_ != nullptr || add_to_loop(loop_fd_.get(), fd, worker_tag(WorkerWatched::kTest, index));
}

void Worker::unwatch_session(int fd) {
    if (ring_ == nullptr) {
        epoll_ctl(loop_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
}

// Needs a running worker, because the wait for the answer has no time limit, and one caller at a
// time, because there is a single answer slot.
std::unique_ptr<HandedSession> Worker::take_back(int index) {
    Order order;
    order.command = Command::kReturn;
    order.index = index;
    while (!orders_.push(std::move(order))) {
        wake();
        std::this_thread::yield();
    }
    wake();
    std::unique_lock<std::mutex> hold(answer_lock_);
    // The flag, not the pointer, says that the answer is there: a null answer is valid, and it may
    // arrive before this wait begins.
    answered_.wait(hold, [this] { return answer_ready_; });
    answer_ready_ = false;
    return std::move(answer_);
}

void Worker::wake() { signal_eventfd(wake_fd_.get()); }

void Worker::serve_orders() {
    // Cleared before the queue is emptied: an order pushed after the last pop raises the eventfd
    // again and ends the next wait. Clearing afterwards could wipe out that wake and leave the
    // order lying.
    clear_eventfd(wake_fd_.get());
    Order order;
    while (orders_.pop(&order)) {
        switch (order.command) {
        case Command::kAdopt:
            held_[order.index] = std::move(order.session);
            if (ring_ != nullptr && !ring_->arm(held_[order.index]->socket, order.index)) {
                perror("Error arming a test socket's receive");
            }
            break;
        case Command::kReturn: {
            if (ring_ != nullptr) {
                ring_->disarm(order.index);  // before the main thread closes the socket
            }
            // Stays null when the key is not held, and is still sent as the answer so that
            // take_back() does not wait for ever.
            std::unique_ptr<HandedSession> session;
            if (const auto found = held_.find(order.index); found != held_.end()) {
                session = std::move(found->second);
                held_.erase(found);
            }
            {
                std::lock_guard<std::mutex> hold(answer_lock_);
                answer_ = std::move(session);
                answer_ready_ = true;
            }
            answered_.notify_one();
            break;
        }
        case Command::kStop:
            // Orders behind this one are still served, and run() finishes its pass before it looks
            // at the flag.
            stopping_ = true;
            break;
        }
    }
}

// Gives the time to the earliest deadline in epoll_wait's terms: -1 for no deadline, 0 for one
// already past.
int Worker::wait_msec(uint64_t now_usec) {
    std::optional<uint64_t> until;
    const auto consider = [&until](uint64_t t) {
        if (!until || t < *until) {
            until = t;
        }
    };
    if (stamp_check_) {
        consider(*stamp_check_);
    }
    for (const auto &[key, session] : held_) {
        const HandedSession &held = *session;
        // A session already reported is left out; its past deadline would otherwise make each wait
        // return at once.
        if (!held.idle_noticed) {
            consider(refwait_deadline(held.state));
        }
    }
    if (!until) {
        return -1;
    }
    const uint64_t left = *until > now_usec ? *until - now_usec : 0;
    // Rounded up, so 1 usec left waits 1 msec and 1500 usec wait 2; rounding down would spin with
    // zero waits until the deadline came.
    return static_cast<int>(std::min<uint64_t>((left + kUsecPerMsec - 1) / kUsecPerMsec, INT_MAX));
}

void Worker::notice_idle_sessions(uint64_t now_usec) {
    for (auto &[key, session] : held_) {
        HandedSession &held = *session;
        if (!held.idle_noticed && deadline_reached(now_usec, refwait_deadline(held.state))) {
            // When the queue is full the flag stays false, so the deadline still counts and the
            // next pass tries again.
            held.idle_noticed =
                notices_->post({held.slot, held.session, held.generation, held.state.last_packet_time});
        }
    }
}

void Worker::stamp_housekeeping_step(bool served, uint64_t now_usec) {
    // Traffic only brings the check forward, never puts it off. Served at 1000000, the check is
    // set to 1100000; served again at 1050000, it stays, as 1100000 is not beyond 1150000.
    if (served && (!stamp_check_ || *stamp_check_ > now_usec + kStampCheckUsec)) {
        stamp_check_ = now_usec + kStampCheckUsec;
    }
    if (!stamp_check_ || now_usec < *stamp_check_) {
        return;
    }
    stamp_housekeeping(stamp_->book, stamp_time_of(now_usec));
    const std::optional<StampTime> next = stamp_next_deadline(stamp_->book);
    stamp_check_.reset();
    if (next) {
        // Even a deadline that is already due waits kStampCheckUsec, which keeps checks from
        // following one another pass by pass. Without a deadline the check stays unset until STAMP
        // packets are served again.
        stamp_check_ = std::max(steady_usec_of(*next), now_usec + kStampCheckUsec);
    }
}

// The epoll instance's wait, or with the io_uring engine the ring's (then
// the epoll instance, which holds the eventfd, is read without waiting when
// the ring says it is ready). Returns as epoll_wait does.
int Worker::wait(epoll_event *events, int capacity) {
    const int msec = wait_msec(steady_clock_reading());
    if (ring_ == nullptr) {
        return epoll_wait(loop_fd_.get(), events, capacity, msec);
    }
    // The ring expresses "no limit" as an empty optional, so -1 must not be cast and multiplied.
    const std::optional<uint64_t> usec =
        msec < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(msec) * kUsecPerMsec);
    hand_over_reflections(*ring_);  // with the wait
    if (ring_->wait(usec, nullptr) < 0) {
        return -1;
    }
    return ring_->epoll_ready() ? epoll_wait(loop_fd_.get(), events, capacity, 0) : 0;
}

// The io_uring engine: the datagrams of the wait, by socket (their
// reflections go with the next wait).
void Worker::serve_ring_datagrams(uint64_t now_usec, bool *stamp_served) {
    for (const int key : ring_->ready_keys()) {
        const auto found = held_.find(key);
        if (key == stamp_ring_key() && stamp_ != nullptr) {
            serve_stamp_socket(*stamp_, stamp_time_of(now_usec), ring_.get(), key);
            *stamp_served = true;
        } else if (found != held_.end() && found->second != nullptr) {
            HandedSession &held = *found->second;
            reflect_test_packets({held.peer, held.mode, held.socket, held.req, held.state, ring_.get(), key},
                                 now_usec);
        }
    }
}

void Worker::run() {
    char name[16];
    snprintf(name, sizeof name, "reflector-%d", index_);
    pthread_setname_np(pthread_self(), name);
    if (ring_ != nullptr && !ring_->enable()) {
        // Nothing of this thread's would be served: the server is not fit to run.
        perror("Error enabling a worker thread's io_uring");
        abort();
    }
    epoll_event events[kWorkerReadyEvents];
    while (!stopping_) {
        const int ready = wait(events, kWorkerReadyEvents);
        if (ready < 0) {
            if (errno != EINTR) {
                perror("Error in a worker's wait");
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not a busy loop
            }
            continue;
        }
        // Read after the wait, so the pass is judged by the time it woke, and shared by its steps.
        const uint64_t now_usec = steady_clock_reading();
        // Orders first: an adopted session's socket may be ready in this very wait.
        for (int i = 0; i < ready; i++) {
            if (static_cast<WorkerWatched>(events[i].data.u64 >> 32) == WorkerWatched::kWake) {
                serve_orders();
            }
        }
        bool stamp_served = false;
        for (int i = 0; i < ready; i++) {
            const auto kind = static_cast<WorkerWatched>(events[i].data.u64 >> 32);
            const auto index = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
            if (kind == WorkerWatched::kStamp) {
                serve_stamp_socket(*stamp_, stamp_time_of(now_usec));
                // Looked up again because an order served just above may have given the session
                // back while its event was still in this list.
                stamp_served = true;
            } else if (const auto found = held_.find(index);
                       kind == WorkerWatched::kTest && found != held_.end() && found->second != nullptr) {
                HandedSession &held = *found->second;
                reflect_test_packets({held.peer, held.mode, held.socket, held.req, held.state}, now_usec);
            }
        }
        if (ring_ != nullptr) {
            serve_ring_datagrams(now_usec, &stamp_served);
        }
        if (stamp_ != nullptr) {
            stamp_housekeeping_step(stamp_served, now_usec);
        }
        // Comes after the packets, so a session is judged by the state this pass left it in.
        notice_idle_sessions(now_usec);
    }
    if (ring_ != nullptr) {
        ring_->release_all();  // by this thread, the ring's only submitter
    }
}

WorkerNotices::WorkerNotices() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The notice is queued before the eventfd is raised, so a main thread that wakes finds it.
bool WorkerNotices::post(WorkerNotice notice) {
    if (!queue_.push(std::move(notice))) {
        return false;
    }
    signal_eventfd(wake_fd_.get());
    return true;
}

// take_all() calls this before it pops, so a notice posted meanwhile raises the eventfd anew.
void WorkerNotices::drain_eventfd() { clear_eventfd(wake_fd_.get()); }
