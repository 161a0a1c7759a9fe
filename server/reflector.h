// The TWAMP-Test session reflector (RFC 5357 section 4.2), with the
// forward-loss counts of each session. One readiness of a test socket is
// served as named steps: receive (a bounded batch) -> classify each datagram
// -> make its reflection (pure, server/reflection.h) -> stamp the batch and
// hand it to the kernel (one sendmmsg; with the io_uring engine the ring's
// next io_uring_enter) -> count and print.
#pragma once

#include <cstdint>

#include "server/client_table.h"
#include "server/uring_engine.h"

// Datagrams taken from one test socket per readiness at most; what is left is
// served in the next pass, so one busy session cannot starve the others.
inline constexpr int kDrainBound = 32;

// Serves one readiness of session `session_index`'s test socket: up to
// kDrainBound datagrams, each reflected to the port it came from on the
// control peer's address; datagrams from other hosts are dropped unanswered
// and counted.
// `now_usec` is the pass's steady time (REFWAIT). Returns the last datagram's
// result: the receive's when it failed or the datagram was short, 0 for a
// dropped one, else the send's. In modes 2 and 4 the session's security
// holds its packet keys; a packet that does not verify is dropped unanswered
// and counted there.
// With the io_uring engine `ring` holds the wait's datagrams under `key`
// and takes the reflections.
int receive_test_message(Slot *client, int session_index, uint64_t now_usec, UringEngine *ring = nullptr,
                         int key = -1);

// What the reflector reads and changes of one session, wherever it is served
// (the main loop, or a worker thread that holds the session's state): the
// control peer, the connection's mode, the test socket, the request and the
// reflector state.
// With the io_uring engine, `ring` holds the socket's datagrams of the
// current wait under `key`, and takes the reflections for hand_over_reflections.
struct ReflectorSession {
    const sockaddr_storage &peer;
    uint32_t mode;
    int socket;
    const RequestSession &req;
    ReflectorState &state;
    UringEngine *ring = nullptr;
    int key = -1;
};

// receive_test_message for a session given so.
int reflect_test_packets(const ReflectorSession &session, uint64_t now_usec);

// The io_uring engine, right before the loop's wait: T3 of the queued
// reflections, their sends queued for the wait's io_uring_enter (with -v
// handed over at once), then their lines.
void hand_over_reflections(UringEngine &ring);
