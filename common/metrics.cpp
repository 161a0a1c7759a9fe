#include "common/metrics.h"

#include "common/timestamp.h"

PacketDelays packet_delays(const TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack) {
    const uint64_t t_sender_usec = get_usec(&pack->sender_time);
    const uint64_t t_receive_usec = get_usec(&pack->receive_time);
    const uint64_t t_reflsender_usec = get_usec(&pack->time);
    const uint64_t t_recvresp_usec = get_usec(recv_resp_time);
    return {static_cast<int64_t>(t_receive_usec - t_sender_usec), static_cast<int64_t>(t_recvresp_usec - t_reflsender_usec),
            static_cast<int64_t>(t_reflsender_usec - t_receive_usec), t_recvresp_usec - t_sender_usec};
}

int64_t network_rtt_usec(const PacketDelays &delays) {
    // (T4 - T1) - (T3 - T2) equals (T2 - T1) + (T4 - T3) in wrapping 64-bit arithmetic.
    return static_cast<int64_t>(delays.rtt_usec - static_cast<uint64_t>(delays.intd_usec));
}
