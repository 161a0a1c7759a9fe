/*
 * Asks the kernel to attach each datagram's destination, then reads it back from the control data
 * of a receive. The request must come before the receive, or there is nothing to read and the
 * result keeps its defaults. IPv4 and IPv6 records both end in one ArrivalAddress, with mapped
 * IPv4 destinations stored as AF_INET.
 */
#include "server/arrival_address.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/control_messages.h"
#include "common/socket_options.h"

namespace {

// Only ever clears the unicast flag, so the caller must have it true beforehand. Zeroing the
// storage leaves the port at 0.
void set_ipv4(ArrivalAddress *arrival, in_addr destination) {
    auto &in = reinterpret_cast<sockaddr_in &>(arrival->local);
    std::memset(&arrival->local, 0, sizeof arrival->local);
    in.sin_family = AF_INET;
    in.sin_addr = destination;
    // IN_MULTICAST tests the top bits of a host-order value.
    const uint32_t host = ntohl(destination.s_addr);
    if (IN_MULTICAST(host) || host == INADDR_BROADCAST) {
        arrival->unicast = false;
    }
}

}  // namespace

bool request_arrival_address(int socket) {
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    // The socket's own family decides whether the IPv6 option is needed as well.
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        return false;
    }
    if (!set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1)) {
        return false;
    }
    return bound.ss_family != AF_INET6 || set_int_option(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

ArrivalAddress get_arrival_address(const msghdr &message) {
    ArrivalAddress arrival;
    bool have_ipv4_info = false;
    const auto *control = static_cast<const unsigned char *>(message.msg_control);
    for_each_control_message(control, message.msg_controllen, [&](const cmsghdr &header, const unsigned char *data,
                                                                  std::size_t data_length) {
        if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO && data_length >= sizeof(in_pktinfo)) {
            in_pktinfo info;
            // Copied out because control data need not be aligned for the structure.
            std::memcpy(&info, data, sizeof info);
            arrival.unicast = true;
            set_ipv4(&arrival, info.ipi_addr);
            if (info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr) {
                arrival.unicast = false;  // a subnet broadcast: the kernel picked another source
            }
            arrival.ifindex = static_cast<unsigned>(info.ipi_ifindex);
            // The IPv4 record wins in either order: a later IPv6 record is skipped, an earlier one
            // is overwritten.
            have_ipv4_info = true;
        } else if (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_PKTINFO &&
                   data_length >= sizeof(in6_pktinfo) && !have_ipv4_info) {
            in6_pktinfo info;
            std::memcpy(&info, data, sizeof info);
            arrival.ifindex = info.ipi6_ifindex;
            if (IN6_IS_ADDR_V4MAPPED(&info.ipi6_addr)) {
                in_addr v4;
                // The last 4 octets of a mapped address are the IPv4 address, already in network
                // order.
                std::memcpy(&v4, info.ipi6_addr.s6_addr + 12, sizeof v4);
                set_ipv4(&arrival, v4);
            } else {
                auto &in6 = reinterpret_cast<sockaddr_in6 &>(arrival.local);
                std::memset(&arrival.local, 0, sizeof arrival.local);
                in6.sin6_family = AF_INET6;
                in6.sin6_addr = info.ipi6_addr;
                arrival.unicast = !IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
            }
        }
    });
    return arrival;
}
