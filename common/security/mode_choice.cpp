/*
 * Settles the security mode with bit masks: the client side intersects its own modes with the
 * greeting's in order of preference, and the server side tests the word that comes back against
 * its offer.
 */
#include "common/security/mode_choice.h"

#include <bit>

ClientMode choose_client_mode(uint32_t authmode, uint32_t greeting_modes, uint32_t feature_bits) {
    // Security bits in `feature_bits` are dropped, so the candidate added below is the only one in
    // the result.
    const uint32_t features = feature_bits & ~kSecurityModeMask;
    if ((greeting_modes & kSecurityModeMask) == 0) {
        return {ModeChoice::kNoneOffered, features};
    }
    for (const uint32_t candidate : kModePreference) {
        if ((authmode & greeting_modes & candidate) != 0) {
            return {ModeChoice::kChosen, candidate | features};
        }
    }
    const bool secure_only = (authmode & kSecurityModeMask) != 0 && (authmode & kModeUnauthenticated) == 0;
    return {secure_only ? ModeChoice::kSecureModeRefused : ModeChoice::kNoCommonMode, features};
}

ModeCheck check_chosen_mode(uint32_t offered, uint32_t chosen) {
    const uint32_t security = chosen & kSecurityModeMask;
    if (security == 0) {
        return ModeCheck::kGaveUp;
    }
    // Tested before the offer, because the mask below would accept several bits as soon as one of
    // them was offered.
    if (std::popcount(security) > 1) {
        return ModeCheck::kSeveralSecurityBits;
    }
    return (security & offered) != 0 ? ModeCheck::kAccepted : ModeCheck::kNotOffered;
}

AcceptCode accept_for_mode_check(ModeCheck check) {
    return check == ModeCheck::kAccepted ? kOK : kAspectNotSupported;
}

const char *mode_name(uint32_t mode) {
    switch (mode & kSecurityModeMask) {
    case kModeUnauthenticated:
        return "unauthenticated";
    case kModeAuthenticated:
        return "authenticated";
    case kModeEncrypted:
        return "encrypted";
    case kModeHybrid:
        return "mixed";
    default:
        return "none";
    }
}
