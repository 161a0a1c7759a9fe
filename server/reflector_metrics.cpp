/*
 * Turns the timestamps, sequence numbers and TOS values of one reflection packet into a
 * tab-separated text line, and a pair of loss counts into another. Only print_metrics_server
 * writes anything, to standard error and when asked to be verbose; the two formatters return
 * strings and touch no shared state.
 */
#include "server/reflector_metrics.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/loss_ratio.h"
#include "common/timestamp.h"
#include "server/tos.h"

namespace {

constexpr double kMsecPerUsec = 0.001;

double msec(int64_t usec) { return static_cast<double>(usec) * kMsecPerUsec; }

}  // namespace

std::string reflector_metric_line(const char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos,
                                  uint8_t fw_tos, const ReflectorUPacket *pack) {
    const uint64_t t_sender_usec1 = get_usec(&pack->sender_time);
    const uint64_t t_receive_usec1 = get_usec(&pack->receive_time);
    const uint64_t t_reflsender_usec1 = get_usec(&pack->time);
    // The unsigned difference wraps when the sender's timestamp is the later one, and the cast
    // turns it back into a negative number: sent at 1000 and received at 900 gives -100, printed
    // as -0.100 with sync N.
    const auto fwd1 = static_cast<int64_t>(t_receive_usec1 - t_sender_usec1);
    const auto intd1 = static_cast<int64_t>(t_reflsender_usec1 - t_receive_usec1);

    // Y means only that the forward delay is not negative; a clock offset smaller than the delay
    // does not show.
    char sync1 = 'Y';
    if (fwd1 < 0) {
        sync1 = 'N';
    }
    const uint32_t snd_nb = ntohl(pack->sender_seq_number);
    const uint32_t rcv_nb = ntohl(pack->seq_number);

    snd_tos = static_cast<uint8_t>(snd_tos + reflected_ecn(fw_tos));

    char line[256];  // an address of up to 46 characters and eleven figures
    snprintf(line, sizeof line, "%s\t,%.0f\t, %3d\t, %d\t, %d\t, %d\t,  %c\t, %d\t, %d\t, %d\t, %.3f\t, %.3f\n",
             addr_cl, static_cast<double>(t_sender_usec1) * kMsecPerUsec, static_cast<int>(snd_nb),
             static_cast<int>(rcv_nb), snd_port, rcv_port, sync1, pack->sender_ttl, snd_tos, fw_tos, msec(intd1),
             msec(fwd1));
    return line;
}

void print_metrics_server(char *addr_cl, uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t fw_tos,
                          const ReflectorUPacket *pack, bool verbose) {
    if (verbose) {
        fputs(reflector_metric_line(addr_cl, snd_port, rcv_port, snd_tos, fw_tos, pack).c_str(), stderr);
    }
}

std::string reflector_loss_line(uint32_t lost, uint32_t received) {
    char line[96];
    snprintf(line, sizeof line, "FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", lost, received,
             loss_ratio(lost, received));
    return line;
}
