#include "common/sender/session_request.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/request_address.h"
#include "common/security/packet_auth.h"
#include "common/timestamp.h"

namespace {

constexpr uint32_t kSessionTimeoutSec = 10;

}  // namespace

RequestSession build_request_session(const SessionRequest &request, uint32_t workmode,
                                     const sockaddr_storage &local, const sockaddr_storage &server) {
    RequestSession req;
    std::memset(&req, 0, sizeof req);
    req.Type = kRequestTWSession;
    req.SenderPort = htons(request.sender_port);
    req.ReceiverPort = htons(request.receiver_port);
    set_request_addresses(&req, local, server);
    // The sender's header is 14 octets, or 48 in modes 2 and 4 (RFC 4656
    // section 4.1.2); symmetrical mode adds the zero octets that make both
    // directions equally long (RFC 6038 section 4.2).
    const TestPacketLayout layout = test_packet_layout(workmode);
    const int32_t padding = static_cast<int32_t>(request.packet_length) -
                            static_cast<int32_t>(layout.sender_header) -
                            static_cast<int32_t>(layout.symmetric_offset);
    req.PaddingLength = htonl(static_cast<uint32_t>(padding));
    req.StartTime = get_timestamp();
    req.Timeout.integer = htonl(kSessionTimeoutSec);
    req.Timeout.fractional = 0;
    // The first octet carries the DSCP (RFC 5357 section 3.5, Type-P Descriptor).
    req.TypePDescriptor = htonl(static_cast<uint32_t>(request.dscp & 0x3F) << 24);
    if (workmode & kModeReflectOctets) {
        req.OctetsToBeReflected = htons(request.octets_to_be_reflected);
        req.PadLenghtToReflect = htons(request.pad_length_to_reflect);
    }
    return req;
}
