/*
 * Keeps the security settings in file-level variables that the command-line parser fills through
 * the setters; loading then checks them against the offered modes and fills the key table. Loading
 * reads authmode(), so it has to run after parsing has finished.
 */
#include "server/key_settings.h"

#include <cstdio>

#include "common/security/mode_choice.h"
#include "common/security/token.h"
#include "server/journal.h"
#include "server/settings.h"

namespace {

uint32_t g_count = kMinCount;
const char *g_key_file = nullptr;
KeyTable g_keys;

}  // namespace

uint32_t greeting_count() { return g_count; }
const char *key_file_path() { return g_key_file; }
const KeyTable &server_keys() { return g_keys; }

void set_greeting_count(uint32_t count) { g_count = count; }
// Keeps the pointer, not a copy, so the text must outlive its use here; parse_options passes
// optarg, which points into argv.
void set_key_file_path(const char *path) { g_key_file = path; }

void reset_key_settings() {
    g_count = kMinCount;
    g_key_file = nullptr;
    g_keys.clear();
}

bool load_server_keys(const char *progname) {
    if (g_key_file == nullptr) {
        if (modes_need_key(authmode())) {
            fprintf(stderr, "%s%s: -a %u offers mode 2, 4 or 8, which needs a key file (--key-file)\n", error_mark(),
                    progname, static_cast<unsigned>(authmode()));
            return false;
        }
        return true;
    }
    const KeyFileResult result = load_key_file(g_key_file, &g_keys);
    if (!result.ok()) {
        fprintf(stderr, "%s%s\n", error_mark(), key_file_error_text(g_key_file, result).c_str());
        return false;
    }
    return true;
}
