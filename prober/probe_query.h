// The /probe request that a query's parameters make (target=HOST[:PORT] and
// module=NAME, as the HTTP library decodes them), or the one line a 400
// answer gives. Outsiders write these: every check is here, in one place.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "prober/probe_burst.h"

struct ProbeQuery {
    std::optional<ProbeRequest> request;  // deadline_seconds left at 0: the caller's
    std::string refusal;                  // without a request: why, one line
};

// `params`: the query's parameters (the first of a repeated name counts);
// `module_known`: whether a module of that name is configured.
ProbeQuery probe_query_of(const std::multimap<std::string, std::string> &params,
                          const std::function<bool(const std::string &)> &module_known);
