#include "server/forward_loss.h"

#include <algorithm>
#include <iterator>

#include "common/serial_number.h"

void SeenWindow::start(uint32_t number) {
    std::fill(std::begin(bits_), std::end(bits_), 0);
    set(number);
}

void SeenWindow::advance(uint32_t newest, uint32_t newer) {
    const uint32_t ahead = newer - newest;
    if (ahead >= kSpan) {
        std::fill(std::begin(bits_), std::end(bits_), 0);
    } else {
        for (uint32_t number = newest + 1; number != newer; ++number) {
            clear(number);
        }
    }
    set(newer);
}

bool SeenWindow::test_and_set(uint32_t number) {
    const bool seen = (bits_[(number % kSpan) / 64] >> (number % 64) & 1) != 0;
    set(number);
    return seen;
}

bool count_forward_sequence(const ForwardLoss &counters, uint32_t sender_seq) {
    uint32_t &snd_nb = *counters.snd_nb;
    uint32_t &fw_msg = *counters.fw_msg;
    uint32_t &fw_lst_msg = *counters.fw_lst_msg;
    if (fw_msg == 0) {
        fw_msg = 1;
        snd_nb = sender_seq;
        counters.seen->start(sender_seq);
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
        counters.seen->advance(snd_nb, sender_seq);
        snd_nb = sender_seq;
        return false;
    }
    const uint32_t behind = snd_nb - sender_seq;
    if (behind >= SeenWindow::kSpan) {
        return false;  // too old to tell a late packet from a duplicate
    }
    if (behind == 0 || counters.seen->test_and_set(sender_seq)) {
        *counters.duplicates = *counters.duplicates == UINT32_MAX ? UINT32_MAX : *counters.duplicates + 1;
    } else if (fw_lst_msg > 0) {
        fw_lst_msg -= 1;  // a late packet, counted as lost before
    }
    return false;
}
