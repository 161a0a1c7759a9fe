// The prober's own page at /: every continuous target with its state, its
// last figures and a picture of the last hour (a band from
// each minute's shortest to its longest round trip, the median as a line,
// and the one-way delays' medians), linking to the metrics and to a debug
// probe. Plain HTML and inline SVG: no script, nothing fetched. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "prober/target_status.h"

struct PageLinks {
    std::string telemetry_path = "/metrics";
    std::string probe_module;  // empty: no module, no debug link
};

std::string status_page_html(const std::vector<TargetView> &targets, const PageLinks &links, int64_t now_minute);

