/*
 * Reads the web configuration from YAML into a WebConfig, checking each value as it goes. The
 * helpers for single values and sections report a problem by throwing through refuse(), so none of
 * them returns a half-checked result. load_web_config_text() is where those exceptions end and
 * become one line of text; load_web_config() only reads the file and passes its content on. Rules
 * that span several keys are checked after a section's loop, because the keys may come in any
 * order.
 */
#include "prober/web_config.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "prober/yaml_mapping.h"

namespace {

std::string text_of(const Entry &entry) {
    // Callers rely on the result not being empty: path_of() looks at its first character, and
    // tls_of() takes an empty path to mean an absent key.
    if (!entry.value.IsScalar() || entry.value.Scalar().empty()) {
        refuse(entry.value_place, entry.key + " must be a non-empty value");
    }
    return entry.value.Scalar();
}

std::string path_of(const Entry &entry, const std::string &file_name) {
    std::string path = text_of(entry);
    const std::size_t slash = file_name.rfind('/');
    // With file_name "conf/web.yml", "cert.pem" becomes "conf/cert.pem". Absolute paths stay as
    // written, and so do relative ones when file_name has no directory part.
    if (path.front() != '/' && slash != std::string::npos) {
        path = file_name.substr(0, slash + 1) + path;
    }
    return path;
}

int version_of(const Entry &entry) {
    static constexpr std::array<std::pair<std::string_view, int>, 4> kVersions = {
        {{"TLS10", TLS1_VERSION}, {"TLS11", TLS1_1_VERSION}, {"TLS12", TLS1_2_VERSION}, {"TLS13", TLS1_3_VERSION}}};
    const std::string text = text_of(entry);
    for (const auto &[name, version] : kVersions) {
        if (text == name) {
            return version;
        }
    }
    // refuse() does not return, so the function needs no value after the loop.
    refuse(entry.value_place, entry.key + " must be TLS10, TLS11, TLS12 or TLS13, not '" + text + "'");
}

ClientAuth client_auth_of(const Entry &entry) {
    static constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kTypes = {{
        {"NoClientCert", ClientAuth::kNone},
        {"RequestClientCert", ClientAuth::kRequest},
        {"RequireAnyClientCert", ClientAuth::kRequireAny},
        {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
        {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
    }};
    const std::string text = text_of(entry);
    for (const auto &[name, type] : kTypes) {
        if (text == name) {
            return type;
        }
    }
    refuse(entry.value_place, "client_auth_type must be NoClientCert, RequestClientCert, RequireAnyClientCert, "
                              "VerifyClientCertIfGiven or RequireAndVerifyClientCert, not '" + text + "'");
}

TlsSettings tls_of(const Entry &section, const std::string &file_name) {
    TlsSettings tls;
    tls.min_version = TLS1_2_VERSION;
    tls.max_version = TLS1_3_VERSION;
    // Kept optional to tell a missing client_auth_type from an explicit NoClientCert, which stays
    // in force even when a CA file is given.
    std::optional<ClientAuth> client_auth;
    // Moves to the value of client_auth_type once that is read, so the later refusal points at it.
    Place client_auth_place = section.value_place;
    for (const Entry &entry : mapping_entries(section.value, section.value_place, "tls_server_config")) {
        if (entry.key == "cert_file") {
            tls.cert_file = path_of(entry, file_name);
        } else if (entry.key == "key_file") {
            tls.key_file = path_of(entry, file_name);
        } else if (entry.key == "client_ca_file") {
            tls.client_ca_file = path_of(entry, file_name);
        } else if (entry.key == "client_auth_type") {
            client_auth = client_auth_of(entry);
            client_auth_place = entry.value_place;
        } else if (entry.key == "min_version") {
            tls.min_version = version_of(entry);
        } else if (entry.key == "max_version") {
            tls.max_version = version_of(entry);
        } else {
            refuse(entry.key_place, "unknown key '" + entry.key + "' in tls_server_config (known: cert_file, "
                                    "key_file, client_ca_file, client_auth_type, min_version, max_version)");
        }
    }
    if (tls.cert_file.empty() || tls.key_file.empty()) {
        refuse(section.value_place, "tls_server_config needs cert_file and key_file");
    }
    // OpenSSL's constants for these versions rise with the version, so they compare as numbers.
    // The defaults take part too: max_version TLS11 alone is refused, because the minimum is still
    // TLS12.
    if (tls.min_version > tls.max_version) {
        refuse(section.value_place, "min_version is above max_version");
    }
    // A CA for client certificates and no policy: every client must show
    // one that the CA signed.
    tls.client_auth = client_auth.value_or(tls.client_ca_file.empty() ? ClientAuth::kNone
                                                                      : ClientAuth::kRequireAndVerify);
    // Only these two policies check a certificate against a CA; kRequest and kRequireAny pass
    // without a CA file.
    const bool verifies = tls.client_auth == ClientAuth::kVerifyIfGiven ||
                          tls.client_auth == ClientAuth::kRequireAndVerify;
    if (verifies && tls.client_ca_file.empty()) {
        refuse(client_auth_place, "this client_auth_type needs client_ca_file");
    }
    return tls;
}

// bcrypt as crypt(3) writes it: $2a$, $2b$ or $2y$, a two-digit cost, '$',
// then 53 characters of its base-64 alphabet.
bool bcrypt_form(const std::string &hash) {
    // The length is tested first, which makes the fixed indexes after it valid. The prefix takes 7
    // characters and the rest 53, 60 in all. The casts matter because isdigit() is undefined for
    // negative char values.
    if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') ||
        hash[3] != '$' || !isdigit(static_cast<unsigned char>(hash[4])) ||
        !isdigit(static_cast<unsigned char>(hash[5])) || hash[6] != '$') {
        return false;
    }
    return std::all_of(hash.begin() + 7, hash.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/'; });
}

std::map<std::string, std::string> users_of(const Entry &section) {
    std::map<std::string, std::string> users;
    for (const Entry &entry : mapping_entries(section.value, section.value_place, "basic_auth_users")) {
        const std::string hash = text_of(entry);
        // Basic auth sends "user:password" and splits at the first colon, so a name holding one
        // could never match.
        if (entry.key.empty() || entry.key.find(':') != std::string::npos) {
            refuse(entry.key_place, "a user name must not be empty nor hold ':'");
        }
        if (!bcrypt_form(hash)) {
            refuse(entry.value_place, "the password of '" + entry.key +
                                          "' is not a bcrypt hash ($2y$..., as htpasswd -nB writes it)");
        }
        // Cannot overwrite an earlier user, as mapping_entries() has already refused repeated
        // keys.
        users[entry.key] = hash;
    }
    return users;
}

WebConfig document_of(const YAML::Node &root, const std::string &file_name) {
    WebConfig config;
    if (root.IsNull()) {
        return config;  // an empty file: plain HTTP, open, as the toolkit reads it
    }
    // A section that is not written leaves its default in config: no TLS, or no users.
    for (const Entry &entry : mapping_entries(root, place_of(root, {}), "the file")) {
        if (entry.key == "tls_server_config") {
            config.tls = tls_of(entry, file_name);
        } else if (entry.key == "basic_auth_users") {
            config.users = users_of(entry);
        } else {
            refuse(entry.key_place, "unknown key '" + entry.key + "' (known: tls_server_config, basic_auth_users)");
        }
    }
    return config;
}

}  // namespace

std::optional<WebConfig> load_web_config_text(const std::string &text, const std::string &file_name,
                                              std::string *error) {
    // Both the refusals thrown here and yaml-cpp's own parse errors end as text in `error`; other
    // exceptions pass through to the caller.
    try {
        return document_of(YAML::Load(text), file_name);
    } catch (const Refusal &refusal) {
        *error = refusal_line(file_name, refusal.place, refusal.why);
    } catch (const YAML::Exception &e) {
        *error = refusal_line(file_name, place_of(e), e.msg);
    }
    return std::nullopt;
}

std::optional<WebConfig> load_web_config(const std::string &path, std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file gives an empty string, which YAML loads as null, so document_of() returns the
    // default configuration.
    text << in.rdbuf();
    // The path doubles as the name in messages and as the base for relative file names.
    return load_web_config_text(text.str(), path, error);
}
