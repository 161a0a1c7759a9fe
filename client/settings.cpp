/*
 * One settings object for the process, reset in place so references stay valid.
 */
#include "client/settings.h"

namespace {

ClientSettings current;

}  // namespace

const ClientSettings &settings() { return current; }

void reset_settings() { current = ClientSettings{}; }

ClientSettings &settings_for_parsing() { return current; }
