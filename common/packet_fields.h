// The named fields that test packets of every layout share (TWAMP-Test
// unauthenticated and authenticated, RFC 5357 section 4.1.2 and 4.2.1;
// STAMP plain and authenticated, RFC 8762 section 4.2 and 4.3), copied by
// name from one layout's record to another's. The records hold network byte
// order; nothing is converted.
#pragma once

// Sequence Number, Timestamp and Error Estimate: every sender and reflector
// packet starts with them.
template <typename To, typename From>
void copy_header_fields(const From &from, To *to) {
    to->seq_number = from.seq_number;
    to->time = from.time;
    to->error_estimate = from.error_estimate;
}

// What a reflector packet says of the packet it reflects: its receipt, and
// the sender's number, time, error estimate and TTL.
template <typename To, typename From>
void copy_reflected_fields(const From &from, To *to) {
    to->receive_time = from.receive_time;
    to->sender_seq_number = from.sender_seq_number;
    to->sender_time = from.sender_time;
    to->sender_error_estimate = from.sender_error_estimate;
    to->sender_ttl = from.sender_ttl;
}
