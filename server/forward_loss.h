// Forward-loss counting of one reflected session, shared by the TWAMP test
// sessions and the STAMP sessions.
#pragma once

#include <cstdint>

// Which of the kSpan sender numbers up to the newest counted one have been
// seen, so that a duplicate is told from a late packet: bit (number mod kSpan).
class SeenWindow {
public:
    static constexpr uint32_t kSpan = 1024;

    // The first counted number: only it is seen.
    void start(uint32_t number);
    // The newest number moves from `newest` to `newer` (serially ahead): the
    // numbers in between are not seen, `newer` is.
    void advance(uint32_t newest, uint32_t newer);
    // Marks `number`, 1 to kSpan - 1 numbers older than the newest; true
    // when it had been seen already.
    bool test_and_set(uint32_t number);

private:
    static constexpr uint32_t kWords = kSpan / 64;
    void clear(uint32_t number) { bits_[(number % kSpan) / 64] &= ~(uint64_t{1} << (number % 64)); }
    void set(uint32_t number) { bits_[(number % kSpan) / 64] |= uint64_t{1} << (number % 64); }
    uint64_t bits_[kWords] = {};
};

// The counters of one session; the counts saturate instead of wrapping.
struct ForwardLoss {
    uint32_t *snd_nb;      // sender sequence number of the newest packet counted
    uint32_t *fw_msg;      // packets counted since the first reflected one; 0 before it
    uint32_t *fw_lst_msg;  // of those, counted as lost
    uint32_t *duplicates;  // packets whose number had been counted already
    SeenWindow *seen;
};

// Counts one sender sequence number, comparing it with *snd_nb as a serial
// number (RFC 1982): a newer one counts the gap as lost; one seen before (the
// newest, or an older one within the window) is a duplicate and changes no
// loss; an older one not seen before is late and takes one back from the lost
// count. One older than the window cannot be told from a duplicate and
// changes nothing. Returns true for the session's first counted packet.
bool count_forward_sequence(const ForwardLoss &counters, uint32_t sender_seq);
