/*
 * Writes and reads the two addresses of a RequestSession, taking each address member and the
 * reserved octets behind it as one 16-octet field. The server's address family alone picks the
 * IPv6 or IPv4 form, and the IPv6 writer and readers share the same two offsets.
 */
#include "common/request_address.h"

#include <cstring>

namespace {

constexpr std::size_t kSenderField = offsetof(RequestSession, SenderAddress);
constexpr std::size_t kReceiverField = offsetof(RequestSession, ReceiverAddress);
// Each IPv6 copy covers 16 octets from its field's offset, so the MBZ member must end exactly
// there; a changed layout stops the build instead of overwriting the next member.
static_assert(offsetof(RequestSession, MBZ1) + sizeof(RequestSession::MBZ1) == kSenderField + 16);
static_assert(offsetof(RequestSession, MBZ2) + sizeof(RequestSession::MBZ2) == kReceiverField + 16);

in6_addr read_field(const RequestSession *req, std::size_t offset) {
    in6_addr out;
    std::memcpy(&out, reinterpret_cast<const unsigned char *>(req) + offset, sizeof out);
    return out;
}

}  // namespace

void set_request_addresses(RequestSession *req, const sockaddr_storage &local, const sockaddr_storage &server) {
    if (server.ss_family == AF_INET6) {
        req->IPVN = 6;
        set_request_addresses6(req, reinterpret_cast<const sockaddr_in6 &>(local).sin6_addr,
                               reinterpret_cast<const sockaddr_in6 &>(server).sin6_addr);
        return;
    }
    req->IPVN = 4;
    // With mixed families neither address is written, so they read as zero only if the caller
    // passed a zeroed record.
    if (server.ss_family == AF_INET && local.ss_family == AF_INET) {
        req->SenderAddress = reinterpret_cast<const sockaddr_in &>(local).sin_addr.s_addr;
        req->ReceiverAddress = reinterpret_cast<const sockaddr_in &>(server).sin_addr.s_addr;
    }
}

void set_request_addresses6(RequestSession *req, const in6_addr &sender, const in6_addr &receiver) {
    auto *octets = reinterpret_cast<unsigned char *>(req);
    std::memcpy(octets + kSenderField, &sender, sizeof sender);
    std::memcpy(octets + kReceiverField, &receiver, sizeof receiver);
}

in6_addr request_sender_address6(const RequestSession *req) { return read_field(req, kSenderField); }

in6_addr request_receiver_address6(const RequestSession *req) { return read_field(req, kReceiverField); }
