// One test session's security in modes 2 and 4: its packet keys (RFC 4656
// section 4.1.2) and the sender packets it dropped because their HMAC did not
// verify or they were shorter than the mode's header.
#pragma once

#include <cstdint>

#include "common/security/session_keys.h"

struct SessionSecurity {
    TestSessionCipher cipher;
    uint32_t rejected = 0;
};
