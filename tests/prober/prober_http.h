// Small HTTP and exposition helpers for the prober's end-to-end tests: one
// GET over a fresh connection (bounded by a receive timeout), a sample of
// the Prometheus text format by name and labels, and a query of a running
// Prometheus.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"

namespace prober_http {

struct Response {
    int status = 0;  // 0: no answer
    std::string body;
};

inline Response get(const std::string &host, uint16_t port, const std::string &path,
                    const std::map<std::string, std::string> &headers = {}) {
    Response response;
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{15, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        return response;
    }
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "\r\n";
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return response;
    }
    std::string all;
    char chunk[8192];
    for (ssize_t n; (n = recv(fd.get(), chunk, sizeof chunk, 0)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
        return response;
    }
    response.status = std::stoi(all.substr(all.find(' ') + 1, 3));
    response.body = all.substr(end + 4);
    return response;
}

// The value of the first sample of `name` whose labels include every one of
// `labels` (name="value"); nullopt when there is none.
inline std::optional<double> sample(const std::string &text, const std::string &name,
                                    const std::map<std::string, std::string> &labels = {}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#' || line.rfind(name, 0) != 0) {
            continue;
        }
        const std::size_t after = name.size();
        if (after < line.size() && line[after] != '{' && line[after] != ' ') {
            continue;  // a longer name
        }
        bool all = true;
        for (const auto &[label, value] : labels) {
            all = all && line.find(label + "=\"" + value + "\"") != std::string::npos;
        }
        if (all) {
            return std::stod(line.substr(line.rfind(' ') + 1));
        }
    }
    return std::nullopt;
}

inline std::string url_encode(const std::string &text) {
    std::string out;
    for (const unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The results of an instant query of the Prometheus at host:port: each
// result's labels and value; empty when it has none (yet).
struct Series {
    std::map<std::string, std::string> labels;
    double value = 0;
};
inline std::vector<Series> query(const std::string &host, uint16_t port, const std::string &promql) {
    std::vector<Series> series;
    const Response r = get(host, port, "/api/v1/query?query=" + url_encode(promql));
    if (r.status != 200) {
        return series;
    }
    const nlohmann::json answer = nlohmann::json::parse(r.body, nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") {
        return series;
    }
    for (const auto &result : answer["data"]["result"]) {
        Series s;
        for (const auto &[key, value] : result["metric"].items()) {
            s.labels[key] = value.get<std::string>();
        }
        const std::string value = result["value"][1].get<std::string>();
        s.value = std::stod(value);
        series.push_back(s);
    }
    return series;
}

}  // namespace prober_http
