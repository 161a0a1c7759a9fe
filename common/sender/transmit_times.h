// The kernel's transmit time of each test packet a session sends
// (SO_TIMESTAMPING, common/tx_timestamps.h), kept beside the clock read that
// went into the packet as T1. The figures take the kernel's time where it
// has one: a delay between the clock read and the send (a scheduler's
// pause) is then in neither the forward delay nor the round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "common/sender/icmp_errors.h"
#include "common/twamp.h"

class TransmitTimes {
public:
    // Keeps the sends of the last `capacity` packets: more than can be in
    // flight, so that a send is still known when its reply comes.
    explicit TransmitTimes(std::size_t capacity) : capacity_(capacity) {}

    // Asks `socket` for the transmit time of every send, its numbers from 0.
    // False (errno kept) when the kernel refuses: the clock reads stay.
    bool start(int socket);

    // Packet `sequence` left with the clock read `t1` in it.
    void sent(uint32_t sequence, const TWAMPTimestamp &t1);

    // Takes what waits on the socket's error queue, without blocking: the
    // transmit times, and the ICMP errors into `errors` (dropped when it is
    // full). Returns the number of errors stored.
    int take(int socket, std::span<IcmpError> errors = {});

    // The kernel's transmit time of packet `sequence` sent with the clock
    // read `t1` (as its reflection carries it back), as taken; none when the
    // kernel gave none (or one that does not lie after the clock read), or
    // when the packet left with another T1: a reflection that does not carry
    // back the T1 sent keeps the one it carries.
    std::optional<TWAMPTimestamp> kernel_time(uint32_t sequence, const TWAMPTimestamp &t1) const;

private:
    struct Send {
        uint32_t sequence = 0;
        TWAMPTimestamp t1 = {};
        std::optional<TWAMPTimestamp> kernel;
    };
    std::size_t capacity_;
    bool started_ = false;
    // The sends from OPT_ID number first_id_ on, in order (so by sequence too).
    uint32_t first_id_ = 0;
    std::deque<Send> sent_;
};
