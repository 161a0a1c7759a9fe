/*
 * Turns a query's decoded parameters into either a ProbeRequest or a one-line refusal, never both.
 * The checks run in a fixed order (presence, the target's form, then the module), and the first
 * that fails decides the answer.
 */
#include "prober/probe_query.h"

#include "prober/probe_target.h"

namespace {

// Null means the name is absent, which differs from a present but empty value. The pointer leads
// into params and lives no longer than its entry.
const std::string *first(const std::multimap<std::string, std::string> &params, const char *name) {
    const auto found = params.find(name);
    return found == params.end() ? nullptr : &found->second;
}

ProbeQuery refused(std::string why) { return ProbeQuery{std::nullopt, std::move(why)}; }

// What a request gave, as a refusal quotes it: control octets as \xNN, so
// that the answer stays one line, and at most kQuoted octets of it.
constexpr std::size_t kQuoted = 256;
std::string quoted(const std::string &text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kQuoted; ++i) {
        // Unsigned, because an octet from 0x80 up could be negative as a plain char and pass for a
        // control octet. A line feed comes out as \x0a.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The limit counts octets read, not written: 300 letters give 256 and the dots.
    if (text.size() > kQuoted) {
        out += "...";
    }
    return out;
}

}  // namespace

ProbeQuery probe_query_of(const std::multimap<std::string, std::string> &params,
                          const std::function<bool(const std::string &)> &module_known) {
    const std::string *target = first(params, "target");
    if (target == nullptr || target->empty()) {
        return refused("the target parameter is missing");
    }
    const std::string *module = first(params, "module");
    if (module == nullptr) {
        return refused("the module parameter is missing");
    }
    const auto parsed = parse_host_and_port(*target);
    if (!parsed) {
        return refused("target '" + quoted(*target) + "' is not HOST, HOST:PORT or [ADDRESS]:PORT");
    }
    // An empty module name passes the checks above, so module_known decides on it.
    if (!module_known(*module)) {
        return refused("unknown module '" + quoted(*module) + "'");
    }
    ProbeRequest probe;
    probe.target = *target;
    probe.module = *module;
    probe.host = parsed->host;
    probe.port = parsed->port;
    return ProbeQuery{std::move(probe), {}};
}
