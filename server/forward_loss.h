// Forward-loss counting of one reflected session, shared by the TWAMP test
// sessions and the STAMP sessions.
#pragma once

#include <cstdint>

// The counters of one session; the counts saturate instead of wrapping.
struct ForwardLoss {
    uint32_t *snd_nb;      // sender sequence number of the newest packet counted
    uint32_t *fw_msg;      // packets counted since the first reflected one; 0 before it
    uint32_t *fw_lst_msg;  // of those, counted as lost
};

// Counts one sender sequence number, comparing it with *snd_nb as a serial
// number (RFC 1982): a newer one counts the gap as lost, a duplicate changes
// nothing, a late one takes one back from the lost count. Returns true for
// the session's first counted packet.
bool count_forward_sequence(const ForwardLoss &counters, uint32_t sender_seq);
