// The delays read from a STAMP reply (RFC 8762 section 4.2.1), whichever
// timestamp format the reflector uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/metrics.h"
#include "common/twamp.h"

// The delays of one matched reply, T1 the sender's time it carries (NTP, as
// sent), T2 and T3 the reflector's receive and send times, T4 the arrival
// time (NTP, network order).
struct StampReplyDelays {
    int64_t rtt_nsec;       // (T4 - T1) - (T3 - T2)
    int64_t holding_nsec;   // T3 - T2, in the reflector's own format
    bool one_way_known;     // false when the reflector stamps in PTP format (Z = 1)
    int64_t forward_nsec;   // T2 - T1, when one_way_known
    int64_t backward_nsec;  // T4 - T3, when one_way_known
};

// Reads T2 and T3 as PTP truncated timestamps (seconds since 1970 TAI and
// nanoseconds, RFC 8877 section 4.3) when the reflector's error estimate has
// Z set, else as NTP. The TAI-UTC offset is not known here, so one-way delays
// against our NTP times are then unknown; the round trip and the holding time
// need only differences within one clock and stay right. Differences wrap
// like the 32-bit seconds they come from.
StampReplyDelays stamp_reply_delays(const ReflectorUPacket &reply, TWAMPTimestamp t4);

// The same delays in microseconds, as the TWAMP figures have them: rtt_usec
// the whole round trip T4 - T1 (the holding time included),
// intd_usec the holding time, one_way_known as above. Each figure is the
// nanosecond difference truncated toward zero.
PacketDelays stamp_packet_delays(const ReflectorUPacket &reply, TWAMPTimestamp t4);
