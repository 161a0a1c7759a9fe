// The reports of a STAMP session's extensions (RFC 8972): its -v lines and
// the members its JSON session and packet objects add. Pure formatters of
// the figures the session record and the matched replies hold.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "client/stamp_figures.h"
#include "common/sender/stamp_request.h"

// The session's -v lines: what does not change per packet, and the TLVs
// returned as not supported or malformed.
std::string stamp_session_lines(const StampSessionFigures &figures, const StampExtensionSettings &ext);

// The members of the session object; none without a TLV or an SSID asked.
nlohmann::json stamp_session_members(const StampSessionFigures &figures, const StampExtensionSettings &ext);

// The members of a matched reply's packet object.
nlohmann::json stamp_packet_members(const StampPacketFigures &reply, const StampExtensionSettings &ext);
