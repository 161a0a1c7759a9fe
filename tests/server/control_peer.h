// Scripted TWAMP peers for the server tests: a control client that speaks
// the protocol octet for octet, and UDP session senders. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/twamp.h"
#include "common/unique_fd.h"

namespace peer {

using std::chrono::milliseconds;

inline constexpr milliseconds kReplyWait{5000};

// A TCP connection to the server's control port (retried while the server
// starts up, for at most `wait`). Invalid on failure.
unique_fd connect_control(int family = AF_INET, milliseconds wait = kReplyWait);

bool send_all(int fd, const void *data, std::size_t length);
// Reads exactly `length` octets; false on end, error or time-out.
bool read_exact(int fd, void *data, std::size_t length, milliseconds wait = kReplyWait);
// True when the peer closes (or resets) the connection within `wait`; octets
// still arriving before that are discarded.
bool closed_by_peer(int fd, milliseconds wait = kReplyWait);
// True when nothing arrives within `wait` (and the connection stays open).
bool nothing_arrives(int fd, milliseconds wait);

SetUpResponse set_up_response(uint32_t mode);
// A RequestSession for the sender's test port, asking for `receiver_port`
// (host order), with the given Timeout in seconds and DSCP octet.
RequestSession request_session(uint16_t sender_port, uint16_t receiver_port, uint32_t timeout_seconds = 10,
                               uint8_t dscp_octet = 0);
StartSessions start_sessions();
StopSessions stop_sessions(uint32_t sessions);

// Reads the greeting, answers with `mode`, reads the ServerStart.
bool handshake(int fd, uint32_t mode, ServerStart *start = nullptr, ServerGreeting *greeting = nullptr);
// Sends a RequestSession and reads its AcceptSession.
bool request(int fd, const RequestSession &req, AcceptSession *accept);

// A UDP socket bound to `address` (text) on a port of the system's choice;
// *port receives it (host order).
unique_fd udp_socket(int family, const char *address, uint16_t *port);
// Sends a sender packet of `length` octets with sequence number `seq` to
// `address`:`port` (host order).
bool send_test_packet(int fd, int family, const char *address, uint16_t port, uint32_t seq, std::size_t length);
// Receives one datagram (at most 1472 octets) within `wait`; its length or -1.
int receive_datagram(int fd, ReflectorUPacket *packet, milliseconds wait = kReplyWait);

}  // namespace peer
