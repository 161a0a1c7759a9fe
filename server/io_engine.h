// --io-engine: how the reflecting loops receive and send test packets. The
// epoll engine waits for readiness, then drains each socket with recvmmsg
// and sends each reflection with its own sendmsg; the io_uring engine keeps a
// multishot receive armed on every test socket and the STAMP socket, and one
// io_uring_enter waits and delivers the next datagrams, and one hands over the
// reflections of the last ones.
#pragma once

enum class IoEngine { kAuto, kEpoll, kIoUring };

// The engine asked for (kAuto until --io-engine says otherwise).
IoEngine io_engine_setting();

// "auto", "epoll" or "io_uring" into *engine; false for anything else.
bool parse_io_engine(const char *text, IoEngine *engine);

// The writer, used by parse_options only; the reset lets it run again.
void set_io_engine(IoEngine engine);
void reset_io_engine_setting();

// The engine that runs: epoll when asked; io_uring when asked or, for auto,
// when this process can set up a ring (auto leaves epoll when io_uring_setup
// fails: EPERM under kernel.io_uring_disabled or a seccomp filter, ENOSYS
// without io_uring). False after a report when io_uring was asked for and
// cannot run.
bool choose_io_engine(const char *progname, IoEngine *chosen);

// The engine choose_io_engine chose (epoll before it has run).
IoEngine io_engine_in_use();

// The start line that names it.
const char *io_engine_line(IoEngine chosen);
