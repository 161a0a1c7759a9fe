/*
 * Makes the measurement plans from the configuration, reading key files on the way. plan_of() and
 * burst_plan_of() set the name, host and timing, and share fill_packets() for the packet settings
 * and keys; plans_of() runs plan_of() over all targets. A failure travels up as nullopt with its
 * text in `error`, and the partly filled plan is dropped.
 */
#include "prober/target_plans.h"

#include "common/security/key_file.h"
#include "common/security/mode_choice.h"
#include "common/security/stamp_key_file.h"

namespace {

// The key of authenticated STAMP, read from its file (one KEY line).
bool load_stamp_key(const std::string &name, const std::string &key_file, TargetPlan *plan, std::string *error) {
    std::vector<StampKeyLine> lines;
    const StampKeyFileResult loaded = load_stamp_key_file(key_file.c_str(), false, &lines);
    if (!loaded.ok()) {
        *error = name + ": " + stamp_key_file_error_text(key_file.c_str(), loaded);
        return false;
    }
    // Held by shared pointer, so copies of the plan share one key buffer.
    plan->stamp_key = std::make_shared<const SecretBuffer>(lines.front().key.span());
    return true;
}

// The packet settings of a target or module into `plan`; the key's
// passphrase loaded when the mode needs one.
bool fill_packets(const std::string &name, const PacketSettings &packets, TargetPlan *plan, std::string *error) {
    plan->protocol = packets.protocol;
    plan->port = packets.port;
    plan->packet_length = packets.packet_length;
    plan->dscp = packets.dscp;
    plan->ipv6 = packets.ipv6;
    plan->source = packets.source;
    plan->reflector = packets.reflector;
    plan->mode = packets.mode;
    plan->key_id = packets.key_id;
    plan->receiver_port = packets.receiver_port;
    // STAMP ends here, before the TWAMP key handling: it reads a key file only in authenticated
    // mode.
    if (plan->protocol == Protocol::kStamp) {
        plan->stamp = packets.stamp;
        return !packets.stamp.authenticated || load_stamp_key(name, packets.key_file, plan, error);
    }
    if (!modes_need_key(packets.mode)) {
        return true;
    }
    // Checked before loading, so the message names the missing setting rather than a file with an
    // empty name.
    if (packets.key_file.empty()) {
        *error = name + ": the " + std::string(mode_name(packets.mode)) + " mode needs a key_file";
        return false;
    }
    KeyTable table;
    const KeyFileResult loaded = load_key_file(packets.key_file.c_str(), &table);
    if (!loaded.ok()) {
        *error = key_file_error_text(packets.key_file.c_str(), loaded);
        return false;
    }
    // Without a key_id the file's only key is taken. The message below follows the same choice:
    // either the key is ambiguous or the named one was not found.
    const KeyEntry *entry = packets.key_id.empty() ? table.only() : table.find(packets.key_id);
    if (entry == nullptr) {
        *error = name + ": " +
                 (packets.key_id.empty() ? packets.key_file + " holds more than one key: name one with key_id"
                                         : "no KeyID " + packets.key_id + " in " + packets.key_file);
        return false;
    }
    // Takes the KeyID from the entry, which fills it in when the configuration named none.
    plan->key_id = entry->key_id;
    plan->passphrase = std::make_shared<const SecretBuffer>(entry->passphrase.span());
    return true;
}

}  // namespace

std::optional<TargetPlan> plan_of(const TargetConfig &target, std::string *error) {
    TargetPlan plan;
    plan.name = target.name;
    plan.host = target.host;
    plan.interval = target.interval;
    plan.timeout = target.timeout;
    if (!fill_packets("target " + target.name, target.packets, &plan, error)) {
        return std::nullopt;
    }
    return plan;
}

// All or nothing: the first target that fails ends the loop, and the plans already made are
// discarded, so a caller never gets part of a configuration.
std::optional<std::vector<PlannedTarget>> plans_of(const Config &config, std::string *error) {
    std::vector<PlannedTarget> planned;
    for (const TargetConfig &target : config.targets) {
        std::optional<TargetPlan> plan = plan_of(target, error);
        if (!plan) {
            return std::nullopt;
        }
        planned.push_back({target, std::move(*plan)});
    }
    return planned;
}

// Reads the module's key file on each call when its mode needs one, so a burst can fail on the
// file even if an earlier one did not.
std::optional<BurstPlan> burst_plan_of(const ModuleConfig &module, const std::string &host, uint16_t port,
                                       std::string *error) {
    BurstPlan burst;
    burst.count = module.count;
    burst.packets.name = module.name;
    burst.packets.host = host;
    burst.packets.interval = module.interval;
    burst.packets.timeout = module.timeout;
    if (!fill_packets("module " + module.name, module.packets, &burst.packets, error)) {
        return std::nullopt;
    }
    // Must follow fill_packets(), which writes the module's own port. With 862 in the module, a
    // `port` of 0 leaves 862 and 8620 replaces it.
    if (port != 0) {
        burst.packets.port = port;
    }
    return burst;
}
