// The answer to one /probe request: the burst's figures as gauges in
// Prometheus's text format, from a registry of its own (nothing lasts).
#pragma once

#include <string>

#include "prober/probe_burst.h"

std::string render_probe_result(const BurstResult &result);
