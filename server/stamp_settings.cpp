/*
 * Holds one settings object, handed out by const and by mutable reference; no lock guards it.
 */
#include "server/stamp_settings.h"

namespace {

StampSettings g_stamp;

}  // namespace

const StampSettings &stamp_settings() { return g_stamp; }

StampSettings &stamp_settings_to_parse() { return g_stamp; }

void reset_stamp_settings() { g_stamp = StampSettings{}; }
