// Whether a reflection's timestamps can describe a real round trip. A peer
// that is no reflector (a plain UDP echo answering a STAMP packet, whose
// reflector fields then hold the sender's own octets or zeros) or a broken
// one yields figures such as a 10^16 ms round trip; such a reflection is
// discarded and counted, never used.
#pragma once

#include "common/measure/packet_outcome.h"

// False when the reflector's receive time (T2) or send time (T3) is zero,
// when T3 lies before T2, or when the reflector's holding time T3 - T2 is
// longer than the whole round trip T4 - T1 (a T4 before T1 included).
bool reflection_plausible(const ReflectionFigures &reflection);
