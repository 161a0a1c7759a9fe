// One reflecting thread of --workers N: its own epoll loop over its STAMP
// socket (one of the port's SO_REUSEPORT group) and the TWAMP test sessions
// the main thread hands it, each served with the reflector's own receive
// batch and reply path. Orders come through a bounded queue and an eventfd;
// nothing is shared with another thread per packet.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "server/client_table.h"
#include "server/handover_queue.h"
#include "server/stamp_reflector.h"
#include "server/steady_time.h"
#include "server/twamp_session.h"
#include "server/uring_engine.h"

// Orders waiting for a worker at most; a hand-over that finds the queue full
// leaves the session with the main loop.
inline constexpr std::size_t kWorkerOrders = 128;
inline constexpr std::size_t kWorkerNotices = 256;

// A handed session's key in the worker's table, loop and ring: its slot and
// session as the main loop's ring numbers them (server/server_state.h).
inline int handed_key(int slot, int session) { return slot * max_sessions() + session; }

// A TWAMP test session while a worker reflects it: what the reflector reads
// (the control peer, the mode, the socket, the request) and the reflector
// state it changes, moved out of the slot's session and back. The socket
// stays the slot's and open meanwhile.
struct HandedSession {
    int slot = 0;
    int session = 0;
    uint64_t generation = 0;  // tells this hand-over from a later one of the same session
    sockaddr_storage peer = {};
    uint32_t mode = 0;
    int socket = -1;
    RequestSession req = {};
    ReflectorState state;
    bool idle_noticed = false;  // REFWAIT reported to the main thread
};

// What a worker tells the main thread without being asked: a session it holds
// has had no packet for REFWAIT.
struct WorkerNotice {
    int slot = 0;
    int session = 0;
    uint64_t generation = 0;
    SteadyUsec last_packet_time = 0;
};

class WorkerNotices;

class Worker {
public:
    // `stamp`: the worker's STAMP reflector, or null. The thread starts with start().
    Worker(int index, StampReflector *stamp, WorkerNotices *notices);
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;
    ~Worker();

    // Starts the thread. False, errno set, when the epoll instance, the
    // eventfd or the thread could not be made.
    bool start();

    // Asks the thread to end after its current pass and joins it.
    void stop();

    // Hands `session` over: the worker serves it once the order is read. The
    // caller then adds its socket with watch_session. False (the session is
    // given back in *session) when the queue is full.
    bool adopt(std::unique_ptr<HandedSession> *session);
    // Adds / removes a handed session's socket to / from the worker's loop
    // (with the io_uring engine the worker itself arms it when it adopts the
    // session and cancels its receive when it gives it back).
    bool watch_session(int fd, int index);
    void unwatch_session(int fd);
    // Takes a session back, with what the worker counted; waits for the
    // worker's answer. Null when the worker does not hold it.
    std::unique_ptr<HandedSession> take_back(int index);

private:
    enum class Command : uint8_t { kAdopt, kReturn, kStop };
    struct Order {
        Command command = Command::kStop;
        int index = 0;
        std::unique_ptr<HandedSession> session;
    };

    void run();
    int wait(epoll_event *events, int capacity);
    void serve_ring_datagrams(uint64_t now_usec, bool *stamp_served);
    void serve_orders();
    int wait_msec(uint64_t now_usec);
    void notice_idle_sessions(uint64_t now_usec);
    void stamp_housekeeping_step(bool served, uint64_t now_usec);
    void wake();

    int index_;
    StampReflector *stamp_;
    WorkerNotices *notices_;
    unique_fd loop_fd_;
    unique_fd wake_fd_;
    // With the io_uring engine: the ring the worker waits on (its epoll
    // instance then holds the eventfd only).
    std::unique_ptr<UringEngine> ring_;
    std::thread thread_;
    bool stopping_ = false;  // the worker's own
    // When the STAMP sessions and summaries are next looked at (steady usec).
    std::optional<uint64_t> stamp_check_;
    HandoverQueue<Order, kWorkerOrders> orders_;
    std::unordered_map<int, std::unique_ptr<HandedSession>> held_;  // by handed_key

    std::mutex answer_lock_;
    std::condition_variable answered_;
    bool answer_ready_ = false;
    std::unique_ptr<HandedSession> answer_;
};

// The notices of every worker for the main thread: a bounded queue and the
// eventfd its loop watches.
class WorkerNotices {
public:
    WorkerNotices();
    int fd() const { return wake_fd_.get(); }
    // False when the queue is full (the worker tries again on its next pass).
    bool post(WorkerNotice notice);
    // Clears the eventfd, then calls f for each notice waiting.
    template <typename F>
    void take_all(F f) {
        drain_eventfd();
        WorkerNotice notice;
        while (queue_.pop(&notice)) {
            f(notice);
        }
    }

private:
    void drain_eventfd();
    unique_fd wake_fd_;
    HandoverQueue<WorkerNotice, kWorkerNotices> queue_;
};
