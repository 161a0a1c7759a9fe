// A whole client run after the command line: the look-up, the TWAMP or STAMP
// measurement, the failure line and the JSON run object.
#pragma once

#include "client/settings.h"
#include "common/security/hmac_sha256.h"
#include "common/security/key_file.h"

// The run with settings `s`, from the look-up of the server to the last
// line; returns the exit status: 0, 1 after a failure, 128 + the signal
// number after a stop signal. `key`: the entry of the key file for modes 2,
// 4 and 8 (null when -a asks for none of them); `stamp_key`: the key of
// authenticated STAMP (null without --stamp-key-file).
int run_client(const char *progname, const ClientSettings &s, const KeyEntry *key = nullptr,
               const HmacSha256 *stamp_key = nullptr);
