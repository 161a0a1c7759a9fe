/*
 * Picks the zero-octet count; the symmetrical bit is tested first, so DSCP-ECN alone gives 0.
 */
#include "client/mbz_offset.h"

#include "common/twamp.h"

uint8_t mbz_offset_for(uint32_t workmode) {
    if (!(workmode & KModeSymmetrical)) {
        return 0;
    }
    return (workmode & kModeDSCPECN) ? kSymmetricalDscpEcnMbz : kSymmetricalMbz;
}
