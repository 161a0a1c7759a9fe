/*
 * Receives one test packet into storage kept per thread, then hands the caller a pointer to its
 * octets and copies of its source and arrival details.
 */
#include "prober/datagram_receive.h"

#include <cstring>

#include "common/datagram_receipt.h"

namespace {

struct ReceiveArea {
    uint8_t packet[kMaxTestPacket];
    sockaddr_storage source;
    TestReceipt receipt;
};

ReceiveArea &receive_area() {
    thread_local ReceiveArea area;
    return area;
}

}  // namespace

int receive_datagram(int socket, ReceivedDatagram *datagram) {
    ReceiveArea &area = receive_area();
    area.receipt.packet = area.packet;
    area.receipt.source = reinterpret_cast<sockaddr *>(&area.source);
    area.receipt.source_length = sizeof area.source;
    // Clears the last sender's address: a 16-octet sockaddr_in would otherwise leave the tail of
    // an earlier IPv6 source in the copy handed out.
    std::memset(&area.source, 0, sizeof area.source);
    // Unknown control data is reported once per thread, not per datagram.
    thread_local ControlWarning warning;
    const int received = receive_test_packet(socket, &area.receipt, MSG_DONTWAIT, &warning);
    // On failure *datagram keeps what the caller had in it.
    if (received < 0) {
        return received;
    }
    datagram->octets = area.packet;
    datagram->length = received;
    datagram->source = area.source;
    datagram->time = area.receipt.arrival.time;
    datagram->ttl = area.receipt.arrival.ttl;
    datagram->tos = area.receipt.arrival.tos;
    return received;
}
