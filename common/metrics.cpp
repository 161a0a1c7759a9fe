#include "common/metrics.h"

#include <arpa/inet.h>

#include <cstdio>
#include <limits>

#include "common/timestamp.h"
#include "common/tos.h"

namespace {

constexpr double kMsecPerUsec = 0.001;

double msec(int64_t usec) { return static_cast<double>(usec) * kMsecPerUsec; }

}  // namespace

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

void print_metrics_server(char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t fw_tos,
                          const ReflectorUPacket *pack) {
    const uint64_t t_sender_usec1 = get_usec(&pack->sender_time);
    const uint64_t t_receive_usec1 = get_usec(&pack->receive_time);
    const uint64_t t_reflsender_usec1 = get_usec(&pack->time);
    const auto fwd1 = static_cast<int64_t>(t_receive_usec1 - t_sender_usec1);
    const auto intd1 = static_cast<int64_t>(t_reflsender_usec1 - t_receive_usec1);

    char sync1 = 'Y';
    if (fwd1 < 0) {
        sync1 = 'N';
    }
    const uint32_t snd_nb = ntohl(pack->sender_seq_number);
    const uint32_t rcv_nb = ntohl(pack->seq_number);

    snd_tos = static_cast<uint8_t>(snd_tos + reflected_ecn(fw_tos));

    if (verbose) {
        fprintf(stderr, "%s\t,%.0f\t, %3d\t, %d\t, %d\t, %d\t,  %c\t, %d\t, %d\t, %d\t, %.3f\t, %.3f\n", addr_cl,
                static_cast<double>(t_sender_usec1) * kMsecPerUsec, static_cast<int>(snd_nb),
                static_cast<int>(rcv_nb), snd_port, rcv_port, sync1, pack->sender_ttl, snd_tos, fw_tos, msec(intd1),
                msec(fwd1));
    }
}

double loss_ratio(uint32_t lost, uint32_t total) {
    if (total == 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const float ratio = static_cast<float>(lost) * 100.0f / static_cast<float>(total);
    return static_cast<double>(ratio);
}
