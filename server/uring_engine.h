// The io_uring engine of one reflecting loop (the main thread's, or a
// worker's): a ring with a multishot recvmsg armed on each test socket and
// STAMP socket, whose datagrams land in buffers provided to the kernel; a
// one-shot poll of the loop's epoll instance for everything else (the
// listener, control connections, eventfds); and the reflections of a batch
// handed to the kernel as sendmsg requests with one io_uring_enter. The ring
// belongs to the thread that waits on it.
#pragma once

#include <liburing.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/datagram_receipt.h"
#include "server/line_rate_limit.h"
#include "server/reflection.h"
#include "server/reply_control.h"

class TestSessionCipher;

// The loop numbers the sockets it arms 0 to one less than the engine's key
// count (kMaxRingKeys unless given).
inline constexpr int kMaxRingKeys = 128;
// Datagrams taken from the ring and not yet served, at most; the rest wait
// in the ring. Each socket's are served kRingDrainBound at a time, so one busy
// socket cannot starve the others whatever order the kernel completed them in.
inline constexpr int kRingHeldDatagrams = 128;
inline constexpr int kRingDrainBound = 32;
// Reflections handed over and not yet completed, at most.
inline constexpr int kRingSends = 128;

// One datagram a wait delivered: its octets (cut to 1472), its sender and
// its arrival record, as TestReceiveBatch gives them.
struct RingDatagram {
    SenderUPacket packet = {};
    sockaddr_storage source = {};
    TestReceipt receipt;
    int length = 0;
    int next = -1;  // the key's next datagram
};

// What a TWAMP reflection needs at its hand-over and after it: the record,
// where it goes, how it is sealed (modes 2 and 4), and what its lines say.
struct RingReflection {
    Reflection reflection;
    int socket = -1;
    uint32_t mode = 0;
    TestSessionCipher *cipher = nullptr;  // modes 2 and 4
    sockaddr_storage destination = {};
    ReplyControl source;
    // For the lines written after the hand-over.
    const sockaddr_storage *peer = nullptr;
    uint16_t receiver_port = 0;  // network order
    uint8_t session_tos = 0;
    uint8_t fw_tos = 0;
    LineRateLimit *packet_lines = nullptr;  // the session's bound on lines about single packets
    uint64_t now_usec = 0;                  // the pass's steady time
    int key = -1;                           // the socket's ring key (the io_uring engine)
    int sent = 0;   // after the hand-over: the length, or -1 when it could not be sealed or sent
    int error = 0;  // then the error number
};

class UringEngine {
public:
    explicit UringEngine(int keys = kMaxRingKeys) : keys_(static_cast<std::size_t>(keys)) {}
    UringEngine(const UringEngine &) = delete;
    UringEngine &operator=(const UringEngine &) = delete;
    ~UringEngine();

    // Sets up the ring, its provided buffers and the poll of `epoll_fd`.
    // With `started_elsewhere` the ring is made for another thread, which
    // calls enable() before anything else (sockets may be armed before:
    // the requests wait for it). False with errno set when the kernel refuses.
    bool init(int epoll_fd, bool started_elsewhere = false);
    bool enable();

    // Cancels every request and runs their completions, so that no socket
    // is held once it returns. By the thread that uses the ring, before it
    // ends (the destructor does it for a ring whose thread is the one that
    // destroys it).
    void release_all();

    // Arms a multishot receive on `fd` under `key`; false when no request
    // could be queued. disarm cancels it and hands the cancellation to the
    // kernel at once, so the socket may be closed right after.
    bool arm(int fd, int key);
    void disarm(int key);

    // Hands over what is queued and waits until something completes or
    // `timeout_usec` passes (none: no limit; no wait at all while datagrams
    // are left to serve), with `mask` as the signal mask meanwhile. Then takes
    // the datagrams (kRingHeldDatagrams held at most) and the send
    // completions. Returns -1 with errno when the wait failed (EINTR for a
    // signal), else 0.
    int wait(std::optional<uint64_t> timeout_usec, const sigset_t *mask);

    // After a wait: whether the epoll instance has something ready, the keys
    // with datagrams to serve (those left from earlier waits first), and a
    // key's next datagrams, kRingDrainBound at most; what is left is served
    // after the next wait, which then does not block.
    bool epoll_ready() const { return epoll_ready_; }
    const std::vector<int> &ready_keys() const { return ready_keys_; }
    template <typename F>
    void for_each_datagram(int key, F f) {
        Key &k = keys_[static_cast<std::size_t>(key)];
        for (int n = 0; n < kRingDrainBound && k.head >= 0; n++) {
            const int i = k.head;
            RingDatagram &d = held_[static_cast<std::size_t>(i)];
            f(d);
            k.head = d.next;
            k.queued -= 1;
            free_held_.push_back(i);
        }
        if (k.head < 0) {
            k.tail = -1;
        }
    }

    // A record for the next reflection, or null when every one is in use
    // (the caller then sends it itself). queue() makes it part of the batch
    // that flush() hands over.
    RingReflection *next_reflection();
    void queue();

    // Reads T3 once for the unprotected reflections of the batch (the
    // protected ones are stamped and sealed one by one) and queues their
    // sends for the kernel, then calls `after(reflection)` for each in order,
    // for its lines. The sends go with the next wait's io_uring_enter, so
    // the loop calls this right before it waits; with `hand_over_now` they
    // go at once, before the lines are written. A reflection whose send
    // fails is reported when its completion comes.
    template <typename F>
    void flush(F after, bool hand_over_now) {
        stamp_and_queue(hand_over_now);
        for (int i = 0; i < queued_; i++) {
            after(sends_[static_cast<std::size_t>(batch_[i])].record);
        }
        queued_ = 0;
    }

private:
    struct Key {
        int fd = -1;
        uint32_t generation = 0;
        bool armed = false;
        int head = -1;  // the datagrams taken and not yet served, in order
        int tail = -1;
        int queued = 0;
        bool listed = false;  // in ready_keys_
        ControlWarning warning;  // the socket's unknown-control-message warning
        // Sends that fail as they complete: one line a second while armed,
        // the rest counted (their peer and port name the count).
        LineRateLimit failed_sends{1};
        sockaddr_storage failed_to = {};
        uint16_t receiver_port = 0;  // network order
    };
    struct Send {
        RingReflection record;
        alignas(8) uint8_t sealed[kMaxTestPacket] = {};  // modes 2 and 4
        iovec iov = {};
        msghdr message = {};
        bool busy = false;
    };

    io_uring_sqe *sqe();
    bool submit_receive(int key);
    bool submit_poll();
    void take_completions();
    bool take_datagram(const io_uring_cqe &cqe, int key, TWAMPTimestamp *clock, bool *clock_read);
    void give_back_buffer(unsigned id);
    void drop_held(Key &k);
    void release_send(int index);
    void send_completed(int index, int result);
    static void report_held_sends(const Key &k, uint64_t held_back);
    void stamp_and_queue(bool hand_over_now);
    void submit();
    unsigned publish_submissions();

    io_uring ring_ = {};
    bool ring_ready_ = false;
    bool disabled_ = false;  // made for another thread that has not enabled it yet
    bool released_ = false;
    bool ring_fd_registered_ = false;
    unsigned unsubmitted_sends_ = 0;  // queued sends not yet handed to the kernel
    int epoll_fd_ = -1;
    bool poll_armed_ = false;
    bool epoll_ready_ = false;
    unsigned char *buffers_ = nullptr;      // the provided buffers
    io_uring_buf_ring *buffer_ring_ = nullptr;
    msghdr receive_template_ = {};          // name and control lengths of every receive
    std::vector<Key> keys_;
    std::vector<int> ready_keys_;
    std::vector<int> rearm_;
    std::vector<RingDatagram> held_ = std::vector<RingDatagram>(kRingHeldDatagrams);
    std::vector<int> free_held_;
    std::vector<Send> sends_ = std::vector<Send>(kRingSends);
    std::vector<int> free_sends_;
    int batch_[kRingSends] = {};  // the queued sends, in order
    int queued_ = 0;
    int taken_ = -1;  // the send next_reflection gave out
};
