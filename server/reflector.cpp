#include "server/reflector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/error_estimate.h"
#include "common/metrics.h"
#include "common/socket_options.h"
#include "common/test_receive.h"
#include "common/timestamp.h"
#include "server/forward_loss.h"
#include "server/report.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace {

uint8_t dscp_octet(const RequestSession &req) {
    uint8_t octet;
    std::memcpy(&octet, &req.TypePDescriptor, 1);
    return static_cast<uint8_t>(octet << 2);
}

// RFC 3168 section 5: the reflector answers with the ECN field it received,
// except that CE (11) goes back as ECT(0) (10).
void adopt_first_packet_ecn(const active_session &session, uint8_t fw_tos) {
    const uint8_t ecn = fw_tos & 3;
    if (ecn == 0) {
        return;
    }
    const uint8_t ecn_tos = static_cast<uint8_t>(ecn - (((fw_tos >> 1) & fw_tos) & 1));
    set_socket_tos(session.socket, static_cast<uint8_t>(dscp_octet(session.req) + ecn_tos));
}

}  // namespace

bool count_forward_packet(active_session *session, uint32_t sender_seq) {
    return count_forward_sequence({&session->snd_nb, &session->fw_msg, &session->fw_lst_msg}, sender_seq);
}

int receive_test_message(ServerState &state, client_info *client, int session_index) {
    active_session &session = client->sessions[session_index];
    char str_client[kAddressTextLength];
    client_address_text(*client, str_client);

    SenderUPacket pack;
    ReflectorUPacket pack_reflect;
    std::memset(&pack_reflect, 0, sizeof pack_reflect);
    std::memset(&pack, 0, sizeof pack);
    sockaddr_storage source = {};
    TestReceipt receipt;
    receipt.packet = &pack;
    receipt.source = reinterpret_cast<sockaddr *>(&source);
    receipt.source_length = address_length(socket_family());

    const int received = receive_test_packet(session.socket, &receipt);
    pack_reflect.receive_time = receipt.receive_time;

    // Only the control peer is answered (RFC 4656 section 6.2): otherwise any
    // host could aim the reflector's traffic anywhere. An empty datagram names
    // its sender too, so a stranger's is dropped like any other.
    const bool from_stranger =
        received >= 0 && source.ss_family != AF_UNSPEC && !same_host(source, client_peer(*client));
    char str_server[kAddressTextLength];
    if (received <= 0 && !from_stranger) {
        std::memset(&source, 0, sizeof source);  // a failed receive: the zero address
        source.ss_family = static_cast<sa_family_t>(socket_family());
    }
    address_text(source, str_server);
    if (from_stranger) {
        if (verbose) {
            fprintf(stderr, "[%s] Test packet not from the control peer dropped\n", str_server);
        }
        return 0;
    }
    if (received <= 0) {
        report_peer_error(str_server, "Failed to receive TWAMP-Test packet");
        return received;
    }
    if (received < static_cast<int>(kSenderHeaderLength)) {
        report_peer_error(str_server, "Short TWAMP-Test packet");
        return received;
    }
    const TtlTos arrived = get_ttl_tos(&receipt);
    const uint8_t fw_ttl = arrived.ttl;
    const uint8_t fw_tos = arrived.tos;

    pack_reflect.seq_number = htonl(session.seq_nb);
    session.seq_nb += 1;
    pack_reflect.error_estimate = htons(current_error_estimate());
    pack_reflect.sender_seq_number = pack.seq_number;
    pack_reflect.sender_time = pack.time;
    pack_reflect.sender_error_estimate = pack.error_estimate;
    pack_reflect.sender_ttl = fw_ttl;
    if ((static_cast<uint32_t>(client->mode) & kModeDSCPECN) != 0) {
        pack_reflect.sender_tos = fw_tos;
    }

    sockaddr_storage destination = source;
    set_address_port(&destination, session.req.SenderPort);

    if (count_forward_packet(&session, ntohl(pack.seq_number))) {
        adopt_first_packet_ecn(session, fw_tos);
    }

    const std::size_t length = received > 40 ? static_cast<std::size_t>(received) : kMinReflection;
    // T3 is the last field filled, right before the send.
    pack_reflect.time = get_timestamp();
    const int sent = static_cast<int>(sendto(session.socket, &pack_reflect, length, 0,
                                             reinterpret_cast<const sockaddr *>(&destination),
                                             address_length(socket_family())));
    // Bookkeeping and printing wait until the reflection has gone out.
    session.last_packet_time = state.clock();
    if (sent <= 0) {
        report_peer_error(str_client, "Failed to send TWAMP-Test packet");
    }

    print_metrics_server(str_client, ntohs(session.req.SenderPort), ntohs(session.req.ReceiverPort),
                         dscp_octet(session.req), fw_tos, &pack_reflect);
    if (session.fw_msg % 10 == 0 && verbose) {
        printf("FW Lost packets: %u/%u, FW Loss Ratio: %3.2f%%\n", session.fw_lst_msg, session.fw_msg,
               loss_ratio(session.fw_lst_msg, session.fw_msg));
    }
    return sent;
}
