/*
 * Turns the four timestamps of a reflection into microsecond delays and formats them as one
 * tab-separated line on standard error. print_metrics works out the delays and hands them to
 * print_metric_line, which a caller that already holds delays can use directly. Delays stay
 * integers until msec scales them for printing.
 */
#include "common/metrics.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/timestamp.h"

namespace {

constexpr double kMsecPerUsec = 0.001;

double msec(int64_t usec) { return static_cast<double>(usec) * kMsecPerUsec; }

}  // namespace

PacketDelays packet_delays(const TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack) {
    const uint64_t t_sender_usec = get_usec(&pack->sender_time);
    const uint64_t t_receive_usec = get_usec(&pack->receive_time);
    const uint64_t t_reflsender_usec = get_usec(&pack->time);
    const uint64_t t_recvresp_usec = get_usec(recv_resp_time);
    // The subtractions are unsigned and may wrap; the casts bring the sign back: T1 = 1000 and T2
    // = 900 give 2^64 - 100, read as -100. one_way_known keeps its default of true, so a caller
    // whose reflector uses another time scale must clear it itself.
    return {static_cast<int64_t>(t_receive_usec - t_sender_usec), static_cast<int64_t>(t_recvresp_usec - t_reflsender_usec),
            static_cast<int64_t>(t_reflsender_usec - t_receive_usec), t_recvresp_usec - t_sender_usec};
}

// With T1 = 0, T2 = 30, T3 = 50 and T4 = 100 the round trip is 100 and the holding time 20; the
// result, 80, equals 30 + 50.
int64_t network_rtt_usec(const PacketDelays &delays) {
    // (T4 - T1) - (T3 - T2) equals (T2 - T1) + (T4 - T3) in wrapping 64-bit arithmetic.
    return static_cast<int64_t>(delays.rtt_usec - static_cast<uint64_t>(delays.intd_usec));
}

uint64_t print_metrics(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack, Mode mode) {
    const PacketDelays delays = packet_delays(recv_resp_time, pack);
    print_metric_line(snd_port, rcv_port, snd_tos, sw_ttl, sw_tos, pack, delays, mode);
    // Returned even when verbose is off and no line was printed.
    return delays.rtt_usec;
}

void print_metric_line(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       const ReflectorUPacket *pack, const PacketDelays &delays, Mode mode) {
    if (!verbose) {
        return;
    }
    const int64_t fwd = delays.fwd_usec;
    const int64_t swd = delays.swd_usec;
    const int64_t intd = delays.intd_usec;
    const uint32_t rcv_sn = ntohl(pack->seq_number);
    const uint32_t snd_sn = ntohl(pack->sender_seq_number);
    const double time_msec = static_cast<double>(get_usec(&pack->sender_time)) * kMsecPerUsec;
    const int64_t nwrtd = network_rtt_usec(delays);
    if (!delays.one_way_known) {
        fprintf(stderr,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %3c\t, %d\t, %.3f\t, %.3f\t, %3c\t, "
                "%3c\n",
                time_msec, static_cast<int>(snd_sn), static_cast<int>(rcv_sn), snd_port, rcv_port, '-',
                pack->sender_ttl, sw_ttl, snd_tos, '-', sw_tos, msec(nwrtd), msec(intd), '-', '-');
        return;
    }
    char sync = 'Y';
    // A negative one-way delay means a packet seems to arrive before it left, so the two clocks
    // disagree.
    if (fwd < 0 || swd < 0) {
        sync = 'N';
    }
    // Only with this mode bit is pack->sender_tos printed; the other branch puts a dash there, so
    // the columns stay aligned.
    if (mode & kModeDSCPECN) {
        fprintf(stderr,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %d\t, %d\t, %.3f\t, %.3f\t, %.3f\t, "
                "%.3f\n",
                time_msec, static_cast<int>(snd_sn), static_cast<int>(rcv_sn), snd_port, rcv_port, sync,
                pack->sender_ttl, sw_ttl, snd_tos, pack->sender_tos, sw_tos, msec(nwrtd), msec(intd), msec(fwd),
                msec(swd));
    } else {
        fprintf(stderr,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %3c\t, %d\t, %.3f\t, %.3f\t, %.3f\t, "
                "%.3f\n",
                time_msec, static_cast<int>(snd_sn), static_cast<int>(rcv_sn), snd_port, rcv_port, sync,
                pack->sender_ttl, sw_ttl, snd_tos, '-', sw_tos, msec(nwrtd), msec(intd), msec(fwd), msec(swd));
    }
}
