#include "common/measure/loss_counts.h"

void count_lost(LossCounts *counts) { ++counts->lost_msg; }

void count_reflection(LossCounts *counts, uint32_t index, uint32_t rcv_number) {
    if (counts->rt_msg == 0) {
        counts->rt_msg = 1;  // the first match starts the span; earlier losses are round-trip only
    } else {
        const uint32_t ds = index - counts->snd_sn;      // at least 1: matches come in sending order
        const uint32_t dr = rcv_number - counts->rcv_sn;
        uint32_t forward = dr < ds ? ds - dr : 0;
        if (forward > ds - 1) {
            forward = ds - 1;  // a reflector number that did not advance still answered this packet
        }
        counts->fw_lost_msg += forward;
        counts->sw_lost_msg += (ds - 1) - forward;
        counts->rt_msg += ds;
    }
    counts->snd_sn = index;
    counts->rcv_sn = rcv_number;
}
