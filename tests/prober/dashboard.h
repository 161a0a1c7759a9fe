// The queries of the shipped Grafana dashboard, for its tests: each panel's
// title with its PromQL, the dashboard's variables replaced as Grafana would
// for "all" ($target, $job: any) and a rate window ($__rate_interval).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dashboard {

struct Query {
    std::string panel;
    std::string expr;
};

inline nlohmann::json load(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

inline std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

inline std::vector<Query> queries(const nlohmann::json &dashboard, const std::string &rate_interval) {
    std::vector<Query> out;
    for (const auto &panel : dashboard["panels"]) {
        if (panel.value("type", "") == "row") {
            continue;
        }
        for (const auto &target : panel["targets"]) {
            std::string expr = target.value("expr", "");
            expr = replace_all(expr, "$__rate_interval", rate_interval);
            expr = replace_all(expr, "$target", ".*");
            expr = replace_all(expr, "$job", ".*");
            out.push_back({panel.value("title", ""), expr});
        }
    }
    return out;
}

}  // namespace dashboard
