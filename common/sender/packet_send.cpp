/*
 * Sends one test packet: the codec builds it, T1 is taken and stamped in, and sendto hands it to
 * the kernel. Building comes before the clock is read so that its cost stays out of the measured
 * delay.
 */
#include "common/sender/packet_send.h"

#include <arpa/inet.h>

#include <cerrno>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/timestamp.h"

// Weak: the definition of a test build takes its place.
__attribute__((weak)) void before_test_packet_send(uint32_t) {}

ssize_t send_test_packet(int socket, PacketCodec &codec, uint32_t sequence, const sockaddr_storage &to,
                         TransmitTimes *times, SentPacket *sent) {
    const uint16_t estimate = current_error_estimate();
    sent->error_estimate = htons(estimate);
    // The codec reports failure only as false, so errno is set here to let callers treat it like a
    // failed sendto.
    if (!codec.build(sequence, estimate)) {
        errno = EINVAL;
        return -1;
    }
    sent->send_time = get_timestamp();  // T1: the last field filled, right before the send
    if (!codec.stamp(sent->send_time)) {
        errno = EINVAL;
        return -1;
    }
    before_test_packet_send(sequence);
    const std::span<const uint8_t> packet = codec.packet();
    const ssize_t result = sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                                  address_length(to.ss_family));
    // A packet that was not sent leaves no T1 behind for a later reply to be matched with.
    if (result > 0 && times != nullptr) {
        times->sent(sequence, sent->send_time);
    }
    return result;
}
