#include "server/forward_loss.h"

#include <algorithm>

#include "common/serial_number.h"

bool count_forward_sequence(const ForwardLoss &counters, uint32_t sender_seq) {
    uint32_t &snd_nb = *counters.snd_nb;
    uint32_t &fw_msg = *counters.fw_msg;
    uint32_t &fw_lst_msg = *counters.fw_lst_msg;
    if (fw_msg == 0) {
        fw_msg = 1;
        snd_nb = sender_seq;
        return true;
    }
    const uint32_t ahead = sender_seq - snd_nb;
    if (serial_newer(sender_seq, snd_nb)) {
        // A sender whose numbers leap ahead again and again would overflow
        // 32-bit counts; they stop at the largest count instead, and the lost
        // never outnumber the counted (the packet just received is not lost).
        const uint64_t counted = static_cast<uint64_t>(fw_msg) + ahead;
        const uint64_t lost = static_cast<uint64_t>(fw_lst_msg) + ahead - 1;
        fw_msg = static_cast<uint32_t>(std::min<uint64_t>(counted, UINT32_MAX));
        fw_lst_msg = static_cast<uint32_t>(std::min<uint64_t>(lost, fw_msg - 1u));
        snd_nb = sender_seq;
    } else if (ahead != 0 && fw_lst_msg > 0) {
        fw_lst_msg -= 1;  // a late packet, counted as lost before
    }
    return false;
}
