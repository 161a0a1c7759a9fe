// The 16-octet address fields of a RequestSession (RFC 5357 section 3.5):
// an IPv6 session uses the whole of SenderAddress+MBZ1 (offset 16) and
// ReceiverAddress+MBZ2 (offset 32) for its two addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "common/twamp.h"

// IPVN and both addresses from the two ends of the control connection:
// IPVN 6 and the 16-octet fields when the server is an IPv6 address, else
// IPVN 4 and the IPv4 addresses (left zero when either end is no IPv4 address).
void set_request_addresses(RequestSession *req, const sockaddr_storage &local, const sockaddr_storage &server);

// Writes both IPv6 addresses over the two 16-octet fields.
void set_request_addresses6(RequestSession *req, const in6_addr &sender, const in6_addr &receiver);

// Reads the 16-octet sender (offset 16) or receiver (offset 32) field.
in6_addr request_sender_address6(const RequestSession *req);
in6_addr request_receiver_address6(const RequestSession *req);
