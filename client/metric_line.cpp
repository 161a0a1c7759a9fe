/*
 * Formats one text row per test packet, with the same fifteen columns whether the packet came back
 * or not, so that the rows line up as a table. metric_line() writes the row of a reflected packet
 * and lost_line() that of one without a reflection. print_metrics() starts from a raw reflection,
 * fills a PacketOutcome from it and passes that to metric_line(). Times are held in microseconds
 * and converted to milliseconds only for printing.
 */
#include "client/metric_line.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/timestamp.h"

namespace {

constexpr double kMsecPerUsec = 0.001;

double msec(int64_t usec) { return static_cast<double>(usec) * kMsecPerUsec; }

}  // namespace

std::string metric_line(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, const PacketOutcome &outcome,
                        Mode mode) {
    const ReflectionFigures &r = outcome.reflection;
    const PacketDelays &delays = r.delays;
    const int64_t fwd = delays.fwd_usec;
    const int64_t swd = delays.swd_usec;
    const int64_t intd = delays.intd_usec;
    const auto rcv_sn = static_cast<int>(r.reflector_number);
    const auto snd_sn = static_cast<int>(outcome.sequence);
    const double time_msec = static_cast<double>(get_usec(&r.sender_time)) * kMsecPerUsec;
    const int64_t nwrtd = network_rtt_usec(delays);
    char line[256];
    // Without known one-way delays, the sync flag, forward TOS, and forward and backward delays
    // are dashes, whatever the mode. The network round trip and the reflector's own delay are
    // still printed.
    if (!delays.one_way_known) {
        snprintf(line, sizeof line,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %3c\t, %d\t, %.3f\t, %.3f\t, %3c\t, "
                "%3c\n",
                time_msec, snd_sn, rcv_sn, snd_port, rcv_port, '-', r.forward_ttl, r.backward_ttl, snd_tos, '-',
                r.backward_tos, msec(nwrtd), msec(intd), '-', '-');
        return line;
    }
    char sync = 'Y';
    // A negative one-way delay shows that the clocks disagree. With fwd at -200 and swd at 900 the
    // flag is N, and the row still prints -0.200 and 0.900.
    if (fwd < 0 || swd < 0) {
        sync = 'N';
    }
    // The forward TOS is printed only with the DSCP-ECN bit; otherwise its column holds a dash so
    // the later ones keep their places.
    if (mode & kModeDSCPECN) {
        snprintf(line, sizeof line,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %d\t, %d\t, %.3f\t, %.3f\t, %.3f\t, "
                "%.3f\n",
                time_msec, snd_sn, rcv_sn, snd_port, rcv_port, sync, r.forward_ttl, r.backward_ttl, snd_tos,
                r.forward_tos, r.backward_tos, msec(nwrtd), msec(intd), msec(fwd), msec(swd));
    } else {
        snprintf(line, sizeof line,
                "%.0f\t, %3d\t, %3d\t, %d\t, %d\t,   %c\t, %d\t, %d\t, %d\t, %3c\t, %d\t, %.3f\t, %.3f\t, %.3f\t, "
                "%.3f\n",
                time_msec, snd_sn, rcv_sn, snd_port, rcv_port, sync, r.forward_ttl, r.backward_ttl, snd_tos, '-',
                r.backward_tos, msec(nwrtd), msec(intd), msec(fwd), msec(swd));
    }
    return line;
}

// Gives back the round trip in microseconds whether or not the row is printed; verbose governs
// only the output to standard error. Sequence numbers are converted from network byte order here,
// because metric_line() prints them as they are.
uint64_t print_metrics(uint16_t snd_port, uint16_t rcv_port, uint8_t snd_tos, uint8_t sw_ttl, uint8_t sw_tos,
                       TWAMPTimestamp *recv_resp_time, const ReflectorUPacket *pack, Mode mode, bool verbose) {
    PacketOutcome outcome;
    outcome.fate = PacketFate::kReflected;
    outcome.sequence = ntohl(pack->sender_seq_number);
    ReflectionFigures &r = outcome.reflection;
    r.reflector_number = ntohl(pack->seq_number);
    r.sender_time = pack->sender_time;
    r.delays = packet_delays(recv_resp_time, pack);
    r.forward_ttl = pack->sender_ttl;
    r.forward_tos = pack->sender_tos;
    r.backward_ttl = sw_ttl;
    r.backward_tos = sw_tos;
    if (verbose) {
        fputs(metric_line(snd_port, rcv_port, snd_tos, outcome, mode).c_str(), stderr);
    }
    return r.delays.rtt_usec;
}

std::string lost_line(uint16_t snd_port, uint16_t rcv_port, const PacketOutcome &outcome) {
    // The time comes from the record of the send, as there is no reflection to take it from.
    const uint64_t t_sender_usec = get_usec(&outcome.sent.send_time);
    const char d = '-';
    char line[160];
    // Only the send time, sequence number and two ports are known; the reflector's number and the
    // last ten columns are dashes, even the sender's TOS.
    snprintf(line, sizeof line,
             "%.0f\t, %3d\t, %3c\t, %d\t, %d\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\t, %3c\n",
             static_cast<double>(t_sender_usec) * kMsecPerUsec, static_cast<int>(outcome.sequence), d, snd_port,
             rcv_port, d, d, d, d, d, d, d, d, d, d);
    return line;
}
