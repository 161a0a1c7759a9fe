// A client run in STAMP mode (--stamp): test packets straight to a STAMP
// Session-Reflector (RFC 8762) or a TWAMP-Light one (RFC 5357 Appendix I),
// with no TWAMP-Control before or after.
#pragma once

#include <sys/socket.h>

#include "client/failure.h"
#include "client/reporter.h"
#include "client/run_summary.h"
#include "client/sender.h"
#include "client/settings.h"

// Opens the test_sessions_no test sockets (ports from the -p range) and
// measures one session from each in turn against s.stamp_port of `server`,
// in authenticated mode with `key` (null: unauthenticated). Each session is
// reported to `report`. True after a complete run; false
// with kInterrupted after a stop signal. A
// socket that cannot be bound skips its session, as in TWAMP mode.
bool run_stamp_measurement(const sockaddr_storage &server, const ClientSettings &s, const HmacSha256 *key,
                           RunSummary *run, ClientFailure *failure, Reporter &report);
