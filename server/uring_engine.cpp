#include "server/uring_engine.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/security/session_keys.h"
#include "common/timestamp.h"
#include "server/protected_reflection.h"
#include "server/journal.h"
#include "server/report.h"

namespace {

// The ring: room for a batch of reflections and every arming; completions
// (a multishot receive makes one per datagram) have far more room.
constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 4096;

// A provided buffer holds the 16-octet io_uring_recvmsg_out header, the
// sender's name, the control data and then the payload (cut to 1472 octets).
constexpr unsigned kNameRoom = 32;  // sockaddr_in6, kept 8-aligned for the control data
constexpr unsigned kControlRoom = 256;
constexpr unsigned kBufferSize = 2048;
static_assert(sizeof(io_uring_recvmsg_out) + kNameRoom + kControlRoom + kMaxTestPacket <= kBufferSize);
constexpr unsigned kBufferCount = 256;  // a power of two, as the buffer ring needs
constexpr int kBufferGroup = 0;

// What a completion is, in the top bits of its user data; a receive also
// carries its key and the generation of its arming, so that a completion
// of an earlier socket under the same key is told apart.
enum class Kind : uint64_t { kReceive = 1, kPoll = 2, kSend = 3, kCancel = 4 };

uint64_t user_data(Kind kind, uint32_t generation = 0, uint32_t index = 0) {
    return static_cast<uint64_t>(kind) << 60 | static_cast<uint64_t>(generation & 0x0FFFFFFFu) << 32 | index;
}
Kind kind_of(uint64_t data) { return static_cast<Kind>(data >> 60); }
uint32_t generation_of(uint64_t data) { return static_cast<uint32_t>(data >> 32) & 0x0FFFFFFFu; }
uint32_t index_of(uint64_t data) { return static_cast<uint32_t>(data); }

}  // namespace

void UringEngine::release_all() {
    if (!ring_ready_ || disabled_ || released_) {
        return;
    }
    released_ = true;
    // Every request goes: a receive still armed holds its socket, and a ring
    // torn down after the process has gone lets go of its requests only in
    // the kernel's own time (a restarted server could not bind its port).
    io_uring_sqe *entry = sqe();
    if (entry == nullptr) {
        return;
    }
    io_uring_prep_cancel64(entry, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(entry, user_data(Kind::kCancel));
    io_uring_submit_and_get_events(&ring_);
    // The cancelled requests complete as their deferred work runs; a send
    // still in flight ends by itself. Bounded: a few rounds at most.
    for (int round = 0; round < 8 && io_uring_cq_ready(&ring_) != 0; round++) {
        io_uring_cq_advance(&ring_, io_uring_cq_ready(&ring_));
        io_uring_get_events(&ring_);
    }
}

UringEngine::~UringEngine() {
    if (ring_ready_) {
        release_all();
        io_uring_queue_exit(&ring_);
    }
    if (buffer_ring_ != nullptr) {
        munmap(buffer_ring_, kBufferCount * sizeof(io_uring_buf));
    }
    if (buffers_ != nullptr) {
        munmap(buffers_, kBufferCount * kBufferSize);
    }
}

bool UringEngine::init(int epoll_fd, bool started_elsewhere) {
    // The completions of the receives are run when the loop waits, not
    // when a datagram arrives: no interruption of the thread per datagram
    // (this needs one thread to submit: the ring's own). A ring made for
    // another thread starts disabled, so that the thread that enables it is
    // the one that submits. A kernel before 6.1 has neither: its ring runs
    // them at once.
    io_uring_params params = {};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                   (started_elsewhere ? IORING_SETUP_R_DISABLED : 0);
    params.cq_entries = kCompletionEntries;
    int result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    if (result == -EINVAL) {
        params = {};
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = kCompletionEntries;
        result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
    }
    if (result < 0) {
        errno = -result;
        return false;
    }
    ring_ready_ = true;
    disabled_ = (params.flags & IORING_SETUP_R_DISABLED) != 0;
    if (!disabled_) {
        // The thread's own reference to the ring: each io_uring_enter then
        // skips the descriptor look-up.
        ring_fd_registered_ = io_uring_register_ring_fd(&ring_) == 1;
    }
    void *ring_memory = mmap(nullptr, kBufferCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *buffer_memory =
        mmap(nullptr, kBufferCount * kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring_memory == MAP_FAILED || buffer_memory == MAP_FAILED) {
        return false;
    }
    buffer_ring_ = static_cast<io_uring_buf_ring *>(ring_memory);
    buffers_ = static_cast<unsigned char *>(buffer_memory);
    // liburing 2.3 has no io_uring_setup_buf_ring: the ring is set up and
    // registered in two steps.
    io_uring_buf_ring_init(buffer_ring_);
    io_uring_buf_reg registration = {};
    registration.ring_addr = reinterpret_cast<uintptr_t>(buffer_ring_);
    registration.ring_entries = kBufferCount;
    registration.bgid = kBufferGroup;
    const int registered = io_uring_register_buf_ring(&ring_, &registration, 0);
    if (registered < 0) {
        errno = -registered;
        return false;
    }
    for (unsigned id = 0; id < kBufferCount; id++) {
        io_uring_buf_ring_add(buffer_ring_, buffers_ + id * kBufferSize, kBufferSize, static_cast<unsigned short>(id),
                              io_uring_buf_ring_mask(kBufferCount), static_cast<int>(id));
    }
    io_uring_buf_ring_advance(buffer_ring_, kBufferCount);
    receive_template_.msg_namelen = kNameRoom;
    receive_template_.msg_controllen = kControlRoom;
    for (int i = kRingSends - 1; i >= 0; i--) {
        free_sends_.push_back(i);
    }
    epoll_fd_ = epoll_fd;
    ready_keys_.reserve(keys_.size());
    for (int i = kRingHeldDatagrams - 1; i >= 0; i--) {
        free_held_.push_back(i);
    }
    rearm_.reserve(keys_.size());
    return submit_poll();
}

void UringEngine::submit() {
    unsubmitted_sends_ = 0;
    io_uring_submit(&ring_);
}

bool UringEngine::enable() {
    if (disabled_) {
        // liburing 2.3 declares io_uring_enable_rings but does not export it.
        if (syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) < 0) {
            return false;
        }
        disabled_ = false;
        ring_fd_registered_ = io_uring_register_ring_fd(&ring_) == 1;
    }
    return true;
}

io_uring_sqe *UringEngine::sqe() {
    io_uring_sqe *entry = io_uring_get_sqe(&ring_);
    if (entry == nullptr && !disabled_) {
        // Full: what is queued goes to the kernel now.
        submit();
        entry = io_uring_get_sqe(&ring_);
    }
    return entry;
}

bool UringEngine::submit_receive(int key) {
    Key &k = keys_[static_cast<std::size_t>(key)];
    io_uring_sqe *entry = sqe();
    if (entry == nullptr) {
        return false;
    }
    io_uring_prep_recvmsg_multishot(entry, k.fd, &receive_template_, 0);
    entry->flags |= IOSQE_BUFFER_SELECT;
    entry->buf_group = kBufferGroup;
    io_uring_sqe_set_data64(entry, user_data(Kind::kReceive, k.generation, static_cast<uint32_t>(key)));
    return true;
}

// One-shot: a poll that is armed again each time it has fired checks the
// epoll instance's readiness at once, so what a pass leaves ready is seen
// in the next one (a multishot poll would wait for a new wake-up).
bool UringEngine::submit_poll() {
    io_uring_sqe *entry = sqe();
    if (entry == nullptr) {
        return false;
    }
    io_uring_prep_poll_add(entry, epoll_fd_, POLLIN);
    io_uring_sqe_set_data64(entry, user_data(Kind::kPoll));
    poll_armed_ = true;
    return true;
}

bool UringEngine::arm(int fd, int key) {
    if (key < 0 || key >= static_cast<int>(keys_.size())) {
        errno = EINVAL;
        return false;
    }
    Key &k = keys_[static_cast<std::size_t>(key)];
    k.fd = fd;
    k.warning = {};
    k.failed_sends = LineRateLimit{1};
    k.generation += 1;
    k.armed = true;
    if (!submit_receive(key)) {
        k.armed = false;
        errno = EBUSY;
        return false;
    }
    return true;
}

void UringEngine::disarm(int key) {
    if (key < 0 || key >= static_cast<int>(keys_.size()) || !keys_[static_cast<std::size_t>(key)].armed) {
        return;
    }
    Key &k = keys_[static_cast<std::size_t>(key)];
    k.armed = false;
    drop_held(k);
    report_held_sends(k, k.failed_sends.take_all_held_back());
    // The pending receive holds the socket open: it is cancelled now, before
    // the caller closes the descriptor, and its last completion is dropped
    // by its generation. The cancelled request lets go of the socket when
    // its completion is run, which the deferred task work would leave to
    // the next wait (perhaps a long one): it is run here.
    if (io_uring_sqe *entry = sqe()) {
        io_uring_prep_cancel64(entry, user_data(Kind::kReceive, k.generation, static_cast<uint32_t>(key)), 0);
        io_uring_sqe_set_data64(entry, user_data(Kind::kCancel));
    }
    if (!disabled_) {
        unsubmitted_sends_ = 0;
        io_uring_submit_and_get_events(&ring_);
    }
    k.generation += 1;
}

void UringEngine::drop_held(Key &k) {
    for (int i = k.head; i >= 0; i = held_[static_cast<std::size_t>(i)].next) {
        free_held_.push_back(i);
    }
    k.head = -1;
    k.tail = -1;
    k.queued = 0;
}

int UringEngine::wait(std::optional<uint64_t> timeout_usec, const sigset_t *mask) {
    // The keys served empty leave the list; the others stay first in it.
    bool left = false;
    std::erase_if(ready_keys_, [&](int key) {
        Key &k = keys_[static_cast<std::size_t>(key)];
        k.listed = k.queued > 0;
        left = left || k.listed;
        return !k.listed;
    });
    if (left) {
        timeout_usec = 0;
    }
    if (!poll_armed_) {
        submit_poll();
    }
    epoll_ready_ = false;
    __kernel_timespec timeout = {};
    if (timeout_usec) {
        timeout.tv_sec = static_cast<long long>(*timeout_usec / 1000000u);
        timeout.tv_nsec = static_cast<long long>(*timeout_usec % 1000000u) * 1000;
    }
    // One io_uring_enter submits what is queued (the batch of reflections,
    // armings) and waits. It is made here rather than through liburing,
    // whose wait goes on when a signal ends a wait that also submitted (the
    // call then reports what it submitted, not EINTR): the loop looks at its
    // stop flag after every return instead.
    io_uring_getevents_arg arg = {};
    arg.sigmask = reinterpret_cast<uintptr_t>(mask);
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = timeout_usec ? reinterpret_cast<uintptr_t>(&timeout) : 0;
    unsigned flags = IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG;
    int fd = ring_.ring_fd;
    if (ring_fd_registered_) {
        flags |= IORING_ENTER_REGISTERED_RING;
        fd = ring_.enter_ring_fd;
    }
    // Completions left from the last wait: none is waited for. Else one
    // beyond those of the sends handed over with this call, which complete
    // as they are submitted: a send's completion is no reason to wake up.
    const unsigned wanted = io_uring_cq_ready(&ring_) != 0 ? 0 : 1 + unsubmitted_sends_;
    unsubmitted_sends_ = 0;
    const long result = syscall(__NR_io_uring_enter, fd, publish_submissions(), wanted, flags, &arg, sizeof arg);
    if (result < 0 && errno != ETIME && errno != EBUSY) {
        return -1;
    }
    take_completions();
    return 0;
}

// Makes the queued entries visible to the kernel, as liburing's submit does;
// returns how many there are.
unsigned UringEngine::publish_submissions() {
    io_uring_sq &sq = ring_.sq;
    const unsigned tail = sq.sqe_tail;
    if (sq.sqe_head != tail) {
        sq.sqe_head = tail;
        io_uring_smp_store_release(sq.ktail, tail);
    }
    return tail - io_uring_smp_load_acquire(sq.khead);
}

void UringEngine::give_back_buffer(unsigned id) {
    io_uring_buf_ring_add(buffer_ring_, buffers_ + id * kBufferSize, kBufferSize, static_cast<unsigned short>(id),
                          io_uring_buf_ring_mask(kBufferCount), 0);
    io_uring_buf_ring_advance(buffer_ring_, 1);
}

// Copies one received datagram into this wait's list (its buffer goes back
// at once) and decodes its control data. False when the list is full: the
// completion stays for the next wait.
bool UringEngine::take_datagram(const io_uring_cqe &cqe, int key, TWAMPTimestamp *clock, bool *clock_read) {
    if (free_held_.empty()) {
        return false;
    }
    const unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
    unsigned char *buffer = buffers_ + id * kBufferSize;
    io_uring_recvmsg_out *out = io_uring_recvmsg_validate(buffer, cqe.res, &receive_template_);
    Key &k = keys_[static_cast<std::size_t>(key)];
    if (out != nullptr) {
        const int index = free_held_.back();
        free_held_.pop_back();
        RingDatagram &d = held_[static_cast<std::size_t>(index)];
        const auto length = static_cast<std::size_t>(io_uring_recvmsg_payload_length(out, cqe.res, &receive_template_));
        d.length = static_cast<int>(std::min<std::size_t>(length, kMaxTestPacket));
        std::memcpy(&d.packet, io_uring_recvmsg_payload(out, &receive_template_), static_cast<std::size_t>(d.length));
        d.source = {};
        std::memcpy(&d.source, io_uring_recvmsg_name(out), std::min<std::size_t>(out->namelen, kNameRoom));
        const auto *control = static_cast<const unsigned char *>(io_uring_recvmsg_name(out)) + kNameRoom;
        d.receipt.packet = &d.packet;
        // Longer than the record: cut, and marked so as recvmsg would.
        d.receipt.message.msg_flags = static_cast<int>(out->flags) | (length > kMaxTestPacket ? MSG_TRUNC : 0);
        d.receipt.message.msg_controllen = std::min<std::size_t>(out->controllen, kControlRoom);
        d.receipt.arrival = decode_arrival(control, d.receipt.message.msg_controllen, &k.warning);
        if (!d.receipt.arrival.kernel_time) {
            if (!*clock_read) {
                *clock = get_timestamp();
                *clock_read = true;
            }
            d.receipt.arrival.time = *clock;
        }
        d.next = -1;
        if (k.head < 0) {
            k.head = index;
        } else {
            held_[static_cast<std::size_t>(k.tail)].next = index;
        }
        k.tail = index;
        k.queued += 1;
        if (!k.listed) {
            k.listed = true;
            ready_keys_.push_back(key);
        }
    }
    give_back_buffer(id);
    return true;
}

void UringEngine::release_send(int index) {
    sends_[static_cast<std::size_t>(index)].busy = false;
    free_sends_.push_back(index);
}

void UringEngine::report_held_sends(const Key &k, uint64_t held_back) {
    if (held_back == 0) {
        return;
    }
    char text[kAddressTextLength];
    address_text(k.failed_to, text);
    fprintf(stderr, "%s[%s] %llu more lines about the test packets of port %u not shown\n", warning_mark(), text,
            static_cast<unsigned long long>(held_back), static_cast<unsigned>(ntohs(k.receiver_port)));
}

void UringEngine::send_completed(int index, int result) {
    const RingReflection &r = sends_[static_cast<std::size_t>(index)].record;
    if (result < 0 && r.key >= 0 && r.key < static_cast<int>(keys_.size())) {
        // One line a second per socket, as the reflector's own (a firewall
        // that drops every reflection on its way out would fill the log).
        Key &k = keys_[static_cast<std::size_t>(r.key)];
        k.failed_to = r.destination;
        k.receiver_port = r.receiver_port;
        const auto now = std::chrono::steady_clock::now();
        if (k.failed_sends.admit(now)) {
            report_held_sends(k, k.failed_sends.take_held_back(now));
            // The destination is the control peer's host (only it is answered).
            char text[kAddressTextLength];
            address_text(r.destination, text);
            errno = -result;
            report_peer_error(text, "Failed to send TWAMP-Test packet");
        }
    }
    release_send(index);
}

void UringEngine::take_completions() {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe *cqe;
    TWAMPTimestamp clock = {};
    bool clock_read = false;
    rearm_.clear();
    io_uring_for_each_cqe(&ring_, head, cqe) {
        const uint64_t data = io_uring_cqe_get_data64(cqe);
        bool taken = true;
        switch (kind_of(data)) {
        case Kind::kReceive: {
            const int key = static_cast<int>(index_of(data));
            const Key &k = keys_[static_cast<std::size_t>(key)];
            const bool current = k.armed && generation_of(data) == (k.generation & 0x0FFFFFFFu);
            if ((cqe->flags & IORING_CQE_F_BUFFER) != 0) {
                if (current && cqe->res >= 0) {
                    taken = take_datagram(*cqe, key, &clock, &clock_read);
                } else {
                    give_back_buffer(cqe->flags >> IORING_CQE_BUFFER_SHIFT);
                }
            }
            // The receive ended (out of buffers, an ICMP error that
            // IP_RECVERR reports, ...): it is armed again.
            const bool gone = cqe->res == -EBADF || cqe->res == -ENOTSOCK || cqe->res == -EINVAL ||
                              cqe->res == -ECANCELED;
            if (taken && current && !gone && (cqe->flags & IORING_CQE_F_MORE) == 0) {
                rearm_.push_back(key);
            }
            break;
        }
        case Kind::kPoll:
            epoll_ready_ = true;
            poll_armed_ = false;
            break;
        case Kind::kSend:
            send_completed(static_cast<int>(index_of(data)), cqe->res);
            break;
        case Kind::kCancel:
            break;
        }
        if (!taken) {
            break;
        }
        seen++;
    }
    io_uring_cq_advance(&ring_, seen);
    for (const int key : rearm_) {
        submit_receive(key);
    }
}

RingReflection *UringEngine::next_reflection() {
    if (free_sends_.empty()) {
        return nullptr;
    }
    taken_ = free_sends_.back();
    return &sends_[static_cast<std::size_t>(taken_)].record;
}

void UringEngine::queue() {
    free_sends_.pop_back();
    sends_[static_cast<std::size_t>(taken_)].busy = true;
    batch_[queued_++] = taken_;
}

void UringEngine::stamp_and_queue(bool hand_over_now) {
    if (queued_ == 0) {
        return;
    }
    bool stamped = false;
    TWAMPTimestamp t3 = {};
    for (int i = 0; i < queued_; i++) {
        const int index = batch_[i];
        Send &send = sends_[static_cast<std::size_t>(index)];
        RingReflection &r = send.record;
        const void *octets = &r.reflection.packet;
        if (r.cipher != nullptr) {
            auto *sealed = reinterpret_cast<ReflectorAPacket *>(send.sealed);
            if (!seal_and_stamp(*r.cipher, r.mode, &r.reflection, sealed)) {
                r.sent = -1;  // reported with its lines
                release_send(index);
                continue;
            }
            octets = sealed;
        } else {
            // RFC 5357 section 4.2: T3 as late as possible before the send.
            // One reading serves the batch, taken right before the
            // io_uring_enter that hands it to the kernel.
            if (!stamped) {
                t3 = get_timestamp();
                stamped = true;
            }
            r.reflection.packet.time = t3;
        }
        r.sent = static_cast<int>(r.reflection.length);
        send.iov = {const_cast<void *>(octets), r.reflection.length};
        send.message = {};
        send.message.msg_name = &r.destination;
        send.message.msg_namelen = address_length(r.destination.ss_family);
        send.message.msg_iov = &send.iov;
        send.message.msg_iovlen = 1;
        send.message.msg_control = r.source.length != 0 ? r.source.buffer : nullptr;
        send.message.msg_controllen = r.source.length;
        io_uring_sqe *entry = sqe();
        if (entry == nullptr) {
            r.sent = -1;
            errno = EBUSY;
            release_send(index);
            continue;
        }
        io_uring_prep_sendmsg(entry, r.socket, &send.message, 0);
        io_uring_sqe_set_data64(entry, user_data(Kind::kSend, 0, static_cast<uint32_t>(index)));
        unsubmitted_sends_ += 1;
    }
    if (hand_over_now) {
        submit();
    }
}
