// The set-up messages of a connection in mode 2, 4 or 8 (RFC 4656 section
// 3.1): the greeting's random Challenge and Salt, the client's KeyID, Token
// and Client-IV in its SetUpResponse, and the server's check of them. These
// three messages travel in clear; the control stream starts after them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/security/key_file.h"
#include "common/security/token.h"
#include "common/twamp.h"

// Server: random Challenge and Salt and the given Count into a greeting whose
// other fields the caller has set. False if the random source fails.
bool fill_greeting_secrets(ServerGreeting *greet, uint32_t count);

enum class SetUpBuild { kOk, kKeyIdTooLong, kCryptoFailure };

// Client, after choosing a protected mode and checking the greeting's Count:
// writes KeyID, Token and a random Client-IV into `resp` (whose Mode the
// caller sets) and returns the fresh session keys it put in the Token.
SetUpBuild fill_set_up_secrets(const ServerGreeting &greet, std::string_view key_id,
                               std::span<const uint8_t> passphrase, SetUpResponse *resp, SessionKeys *keys);

enum class SetUpCheck { kOk, kUnknownKeyId, kBadToken, kCryptoFailure };

// Server: finds the KeyID of `resp` in `keys`, derives K with the Salt and
// Count of the greeting it sent and opens the Token. On kOk, `session` holds
// the client's session keys. Every failure is answered with a ServerStart
// whose Accept is kFailure (RFC 4656 section 3.1).
SetUpCheck check_set_up_secrets(const ServerGreeting &sent, const SetUpResponse &resp, const KeyTable &keys,
                                SessionKeys *session);

// Server: a random Server-IV into a ServerStart with Accept 0.
bool fill_server_iv(ServerStart *start);
