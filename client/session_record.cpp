#include "client/session_record.h"

#include <arpa/inet.h>

void OctetRange::add(uint8_t value) {
    if (!seen || value < min) {
        min = value;
    }
    if (!seen || value > max) {
        max = value;
    }
    seen = true;
}

void MatchWindow::mark(uint32_t number) {
    numbers_[number % kSize] = number;
    used_.set(number % kSize);
}

bool MatchWindow::matched(uint32_t number, uint32_t index) const {
    return index - number <= kSize && used_.test(number % kSize) && numbers_[number % kSize] == number;
}

void SessionRecord::add_lost() {
    count_lost(&counts);
    ++sent;
}

void SessionRecord::add_reflection(uint32_t index, const ReflectorUPacket &reflection, const PacketDelays &delays,
                                   TtlTos backward, uint16_t own) {
    ++sent;
    window.mark(index);
    stats.add(index, static_cast<double>(delays.rtt_usec) / 1000.0);
    // A round trip that wrapped (the reflection claims a send time after its
    // receipt) is a negative figure in the histogram.
    rtt_usec.add(static_cast<int64_t>(delays.rtt_usec));
    if (delays.one_way_known) {
        fwd_usec.add(delays.fwd_usec);
        swd_usec.add(delays.swd_usec);
        fwd_sum_usec += static_cast<double>(delays.fwd_usec);
        swd_sum_usec += static_cast<double>(delays.swd_usec);
    }
    intd_sum_usec += static_cast<double>(delays.intd_usec);
    if (matched() == 1 || delays.intd_usec > intd_max_usec) {
        intd_max_usec = delays.intd_usec;
    }
    fw_ttl.add(reflection.sender_ttl);
    fw_tos.add(reflection.sender_tos);
    sw_ttl.add(backward.ttl);
    sw_tos.add(backward.tos);
    if (!reflector_estimate) {
        own_estimate = own;
        reflector_estimate = reflection.error_estimate;
    }
}
