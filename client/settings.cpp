/*
 * Keeps one process-wide settings object, read-only through settings() and writable through
 * settings_for_parsing().
 */
#include "client/settings.h"

#include "common/metrics.h"

int verbose = 0;

namespace {

ClientSettings current;

}  // namespace

const ClientSettings &settings() { return current; }

void reset_settings() {
    current = ClientSettings{};
    verbose = 0;
}

ClientSettings &settings_for_parsing() { return current; }
