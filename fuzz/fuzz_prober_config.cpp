// Any text as the prober's configuration file: it is refused with one line
// that names the file, or it loads into settings within their ranges. Key
// files are looked up in a directory that does not exist (a relative name
// cannot be found; an absolute one is read as the loader reads any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "prober/config.h"

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

void check_buckets(const std::vector<double> &buckets) {
    check(!buckets.empty() && buckets.size() <= kMaxBuckets);
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        check(buckets[i] > 0 && (i == 0 || buckets[i] > buckets[i - 1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string error;
    const std::optional<Config> config = load_config_text(text, "f.yml", "/nonexistent-fuzz-credentials", &error);
    if (!config) {
        check(error.rfind("f.yml:", 0) == 0);
        check(error.find('\n') == std::string::npos);
        return 0;
    }
    check(!config->targets.empty() || !config->modules.empty());
    std::set<std::string> names;
    for (const TargetConfig &target : config->targets) {
        check(!target.name.empty() && !target.host.empty());
        check(names.insert(target.name).second);
        check(target.interval >= kMinInterval && target.interval <= kMaxInterval);
        check(target.timeout >= kMinTimeout && target.timeout <= kMaxTimeout);
        check(target.packets.port != 0 && target.packets.dscp <= 63);
        check_buckets(target.buckets);
        for (const auto &[label, value] : target.labels) {
            check(label_name_refusal(label) == nullptr && !value.empty());
        }
    }
    for (const auto &[name, module] : config->modules) {
        check(module.name == name && module.count >= 1 && module.count <= kMaxProbeCount);
    }
    return 0;
}
