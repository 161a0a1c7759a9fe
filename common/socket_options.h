// Options of a UDP test socket: receive timeout, TTL / hop limit and TOS /
// traffic class of the packets it sends, and the control data it delivers.
// A refused option is reported on standard error and the socket is used anyway.
#pragma once

#include <cstdint>

// One setsockopt with an int value; true when the socket took it (errno kept otherwise).
bool set_int_option(int socket, int level, int option, int value);

// 2-second receive timeout and the TTL of sent packets (on AF_INET6 sockets
// also the unicast hop limit).
void set_socket_option(int socket, uint8_t ip_ttl);

// TOS octet of sent packets (on AF_INET6 sockets also the traffic class).
void set_socket_tos(int socket, uint8_t ip_tos);

// Asks the socket to deliver the TTL and TOS of each received datagram as
// control data (on AF_INET6 sockets also the hop limit and traffic class).
void request_ttl_tos(int socket);

// Asks the socket to deliver each datagram's kernel receive time as control
// data (SO_TIMESTAMPNS). A refusal is reported; receives then read the clock.
void request_receive_time(int socket);
