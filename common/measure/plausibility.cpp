#include "common/measure/plausibility.h"

namespace {

bool is_zero(const TWAMPTimestamp &time) { return time.integer == 0 && time.fractional == 0; }

}  // namespace

bool reflection_plausible(const ReflectionFigures &reflection) {
    if (is_zero(reflection.receive_time) || is_zero(reflection.send_time)) {
        return false;
    }
    const PacketDelays &d = reflection.delays;
    // The round trip as a signed figure: T4 before T1 makes it negative,
    // shorter than any holding time.
    const auto round_trip_usec = static_cast<int64_t>(d.rtt_usec);
    return d.intd_usec >= 0 && d.intd_usec <= round_trip_usec;
}
