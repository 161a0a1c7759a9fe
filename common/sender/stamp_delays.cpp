#include "common/sender/stamp_delays.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/error_estimate.h"
#include "common/timestamp.h"

namespace {

// later - earlier of two NTP timestamps (network order), in nanoseconds; the
// 64-bit difference in units of 2^-32 s wraps like the NTP era.
int64_t ntp_difference_nsec(TWAMPTimestamp later, TWAMPTimestamp earlier) {
    const int64_t units = static_cast<int64_t>(ntp_units(later) - ntp_units(earlier));
    const int64_t seconds = units >> 32;  // floor, also for a negative difference
    const uint64_t fraction = static_cast<uint64_t>(units) & 0xFFFFFFFFu;
    return seconds * static_cast<int64_t>(kNsecPerSec) + static_cast<int64_t>((fraction * kNsecPerSec) >> 32);
}

// later - earlier of two PTP truncated timestamps, in nanoseconds.
int64_t ptp_difference_nsec(TWAMPTimestamp later, TWAMPTimestamp earlier) {
    const int64_t seconds = static_cast<int32_t>(ntohl(later.integer) - ntohl(earlier.integer));
    const int64_t nsec = static_cast<int64_t>(ntohl(later.fractional)) - static_cast<int64_t>(ntohl(earlier.fractional));
    return seconds * static_cast<int64_t>(kNsecPerSec) + nsec;
}

}  // namespace

StampReplyDelays stamp_reply_delays(const ReflectorUPacket &reply, TWAMPTimestamp t4) {
    StampReplyDelays delays = {};
    const bool ptp = (ntohs(reply.error_estimate) & kErrorEstimatePtp) != 0;
    delays.holding_nsec =
        ptp ? ptp_difference_nsec(reply.time, reply.receive_time) : ntp_difference_nsec(reply.time, reply.receive_time);
    delays.rtt_nsec = ntp_difference_nsec(t4, reply.sender_time) - delays.holding_nsec;
    delays.one_way_known = !ptp;
    if (!ptp) {
        delays.forward_nsec = ntp_difference_nsec(reply.receive_time, reply.sender_time);
        delays.backward_nsec = ntp_difference_nsec(t4, reply.time);
    }
    return delays;
}

PacketDelays stamp_packet_delays(const ReflectorUPacket &reply, TWAMPTimestamp t4) {
    constexpr int64_t kNsecPerUsec = 1000;
    const StampReplyDelays nsec = stamp_reply_delays(reply, t4);
    PacketDelays delays = {};
    delays.one_way_known = nsec.one_way_known;
    delays.intd_usec = nsec.holding_nsec / kNsecPerUsec;
    // A round trip that comes out negative wraps, as the TWAMP one does.
    delays.rtt_usec = static_cast<uint64_t>((nsec.rtt_nsec + nsec.holding_nsec) / kNsecPerUsec);
    if (nsec.one_way_known) {
        delays.fwd_usec = nsec.forward_nsec / kNsecPerUsec;
        delays.swd_usec = nsec.backward_nsec / kNsecPerUsec;
    }
    return delays;
}
