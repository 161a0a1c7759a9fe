/*
 * Folds each matched reply into a few flags and the last reflector number, so known() can answer
 * at any time without keeping the replies.
 */
#include "common/measure/stamp_split.h"

#include "common/serial_number.h"

void StampDirectionSplit::add_reply(uint32_t sender_seq, uint32_t reflector_seq) {
    if (reflector_seq != sender_seq) {
        all_equal_ = false;
    }
    // The first reply has no predecessor, so the initial 0 in last_reflector_ is never compared.
    if (any_reply_) {
        if (!serial_newer(reflector_seq, last_reflector_)) {
            went_back_ = true;  // matches are distinct packets: a counting reflector moves on
        }
    }
    any_reply_ = true;
    last_reflector_ = reflector_seq;
}

bool StampDirectionSplit::known(uint32_t lost_msg) const {
    if (lost_msg == 0) {
        return true;
    }
    return any_reply_ && !all_equal_ && !went_back_;
}
