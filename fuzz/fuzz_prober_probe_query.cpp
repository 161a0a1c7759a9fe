// Any /probe parameters (name, value, name, value ... split at NUL octets,
// as the HTTP library hands them over decoded) and any scrape-timeout
// header: a request whose target is a host (and port) of the accepted forms
// and whose module is configured, or one line of refusal; a deadline that
// is a positive, finite time.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz/fuzz_input.h"
#include "prober/http_server.h"
#include "prober/probe_query.h"
#include "prober/probe_target.h"

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::vector<std::string> words = split_words(data, size, 9);
    const std::optional<std::string> header =
        words.empty() || words[0].empty() ? std::nullopt : std::optional<std::string>(words[0]);
    const double deadline = burst_deadline_seconds(header);
    check(std::isfinite(deadline) && deadline > 0);
    std::multimap<std::string, std::string> params;
    for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
        params.emplace(words[i], words[i + 1]);
    }
    const ProbeQuery query =
        probe_query_of(params, [](const std::string &name) { return name == "twamp" || name == "stamp"; });
    if (!query.request) {
        check(!query.refusal.empty() && query.refusal.find('\n') == std::string::npos);
        return 0;
    }
    const ProbeRequest &request = *query.request;
    check(request.module == "twamp" || request.module == "stamp");
    check(!request.host.empty());
    const auto again = parse_host_and_port(request.target);
    check(again && again->host == request.host && again->port == request.port);
    return 0;
}
