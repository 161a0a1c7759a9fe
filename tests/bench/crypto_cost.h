// What the test-packet protection of modes 2 and 4 costs the reflector per
// packet, measured in this process on the library's own calls: open the
// sender packet (decrypt, HMAC check), then seal the reflection (HMAC,
// encrypt). Mode 1 does neither; the row shows the loop's own cost.
#pragma once

#include <cstddef>
#include <cstdint>

// Mean nanoseconds per packet of `packets` open + seal steps in `mode` (1, 2
// or 4) for packets of `length` octets; negative when a step failed.
double crypto_nsec_per_packet(uint32_t mode, std::size_t length, int packets);
