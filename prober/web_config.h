// The --web.config.file of Prometheus's exporters: TLS for every listener
// (tls_server_config) and the users that basic auth lets in
// (basic_auth_users, bcrypt hashes as `htpasswd -B` writes them).
#pragma once

#include <map>
#include <optional>
#include <string>

enum class ClientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

struct TlsSettings {
    std::string cert_file;       // PEM, the chain from the server's certificate up
    std::string key_file;        // PEM
    std::string client_ca_file;  // empty: no CA for client certificates
    ClientAuth client_auth = ClientAuth::kNone;
    int min_version = 0;         // OpenSSL's TLS1_2_VERSION and so on
    int max_version = 0;
    bool operator==(const TlsSettings &) const = default;
};

struct WebConfig {
    std::optional<TlsSettings> tls;              // absent: plain HTTP
    std::map<std::string, std::string> users;    // user -> bcrypt hash; empty: no auth
    bool operator==(const WebConfig &) const = default;
};

// Reads the file at `path`; relative file names in it are taken from the
// file's own directory. A refusal is nullopt with one line in `error`:
// "FILE:LINE:COLUMN: why", or "FILE: why" where no place applies.
std::optional<WebConfig> load_web_config(const std::string &path, std::string *error);

// The same for YAML text already read, named `file_name` in messages.
std::optional<WebConfig> load_web_config_text(const std::string &text, const std::string &file_name,
                                              std::string *error);
