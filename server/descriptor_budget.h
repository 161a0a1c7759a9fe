// How many control connections and test sessions the descriptor limit
// (RLIMIT_NOFILE) leaves room for, once the server's own descriptors are
// set aside.
#pragma once

// The soft descriptor limit of the process (RLIMIT_NOFILE).
long descriptor_limit();

// Descriptors the server keeps for itself with `workers` reflecting threads:
// the standard streams, the loop's epoll instance, the listening socket, the
// STAMP sockets and each thread's epoll instance and eventfd, with room to
// spare.
long own_descriptors(int workers);

// Sockets that connections and test sessions may use under `limit`: the
// limit less the server's own descriptors, at least 0.
long descriptor_budget(long limit, int workers);
