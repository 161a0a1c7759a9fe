/*
 * Sets each option on a UDP test socket with its own setsockopt call and carries on past a
 * refusal, so one refused option does not keep the others from being tried. The IPv4-level option
 * is applied whatever the socket's family; its IPv6-level counterpart follows only when the socket
 * reports AF_INET6. No state is kept between calls.
 */
#include "common/socket_options.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>

namespace {

bool is_ipv6_socket(int socket) {
    int domain = 0;
    socklen_t len = sizeof domain;
    // A failed query counts as not IPv6, so the IPv6-level options are then skipped without a
    // message.
    return getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6;
}

}  // namespace

// The IPv6-level options take an int; the kernel refuses a one-octet value.
bool set_int_option(int socket, int level, int option, int value) {
    return setsockopt(socket, level, option, &value, sizeof value) == 0;
}

void set_socket_option(int socket, uint8_t ip_ttl) {
    struct timeval timeout;
    timeout.tv_sec = 2;
    timeout.tv_usec = 0;
    int result = setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (result != 0) {
        fprintf(stderr, "[PROBLEM] Cannot set the timeout value for reception.\n");
    }
    // IPv4-level TTL, also on AF_INET6 sockets: it serves IPv4-mapped traffic.
    result = setsockopt(socket, IPPROTO_IP, IP_TTL, &ip_ttl, 1);
    if (result != 0) {
        fprintf(stderr, "[PROBLEM] Cannot set the TTL value for emission.\n");
    }
    // The int parameter widens the octet to the size the IPv6 level needs, and the family test
    // keeps an IPv4 socket from reporting a refusal here.
    if (is_ipv6_socket(socket) && !set_int_option(socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, ip_ttl)) {
        fprintf(stderr, "[PROBLEM] Cannot set the TTL value for emission.\n");
    }
}

void set_socket_tos(int socket, uint8_t ip_tos) {
    const int result = setsockopt(socket, IPPROTO_IP, IP_TOS, &ip_tos, 1);
    if (result != 0) {
        fprintf(stderr, "[PROBLEM] Cannot set the TOS value for emission.\n");
    }
    if (is_ipv6_socket(socket) && !set_int_option(socket, IPPROTO_IPV6, IPV6_TCLASS, ip_tos)) {
        fprintf(stderr, "[PROBLEM] Cannot set the TOS value for emission.\n");
    }
}

void request_ttl_tos(int socket) {
    bool ok = set_int_option(socket, IPPROTO_IP, IP_RECVTTL, 1);
    // The call stands left of && so that it runs even after an earlier refusal; with `ok` first it
    // would be skipped.
    ok = set_int_option(socket, IPPROTO_IP, IP_RECVTOS, 1) && ok;
    if (is_ipv6_socket(socket)) {
        ok = set_int_option(socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) && ok;
        ok = set_int_option(socket, IPPROTO_IPV6, IPV6_RECVTCLASS, 1) && ok;
    }
    if (!ok) {
        fprintf(stderr, "[PROBLEM] Cannot ask for the TTL and TOS of received packets.\n");
    }
}

void request_receive_time(int socket) {
    if (!set_int_option(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1)) {
        fprintf(stderr, "[PROBLEM] Cannot ask for the receive time of packets; the clock is read after each receive.\n");
    }
}
