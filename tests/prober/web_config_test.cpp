/*
 * Checks how the web configuration's YAML is read and how basic auth headers are judged, in
 * process and without a server. One helper makes real bcrypt hashes through libcrypt, the other
 * encodes a user and password as an Authorization value. The parser tests hand over text together
 * with a file name, which serves both as the start of error messages and as the base for relative
 * paths.
 */
#include "prober/web_config.h"

#include <crypt.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "prober/basic_auth.h"

namespace {

// A bcrypt hash of `password` at a low cost, as htpasswd -B writes it ($2y$).
std::string bcrypt(const std::string &password, unsigned long cost = 4) {
    char *salt = crypt_gensalt_ra("$2y$", cost, nullptr, 0);
    void *data = nullptr;
    int size = 0;
    // crypt_ra allocates data and returns a pointer into it, so the result must be copied into
    // hash before data is freed.
    std::string hash = crypt_ra(password.c_str(), salt, &data, &size);
    free(salt);
    free(data);
    return hash;
}

std::string basic(const std::string &user_and_password) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    const std::string &in = user_and_password;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // Three octets are packed into 24 bits and cut into four groups of six. For "a", n is
        // 0x610000, the first two groups are 24 and 16, and the output is "YQ==". The unsigned
        // char casts keep octets above 127 from being sign-extended into the other groups.
        const unsigned n = static_cast<unsigned char>(in[i]) << 16 |
                           (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                           (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
        out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

TEST(WebConfig, ReadsTheToolkitsFormat) {
    const std::string hash = bcrypt("secret");
    std::string error;
    const auto config = load_web_config_text("tls_server_config:\n  cert_file: server.crt\n  key_file: /k/server.key\n"
                                             "  client_ca_file: ca.crt\n  min_version: TLS13\n"
                                             "basic_auth_users:\n  prometheus: " + hash + "\n",
                                             "/etc/pathecho/web.yml", &error);
    ASSERT_TRUE(config) << error;
    ASSERT_TRUE(config->tls);
    // A relative path is taken from the directory of the configuration file, not from the working
    // directory; the absolute key path below stays as written.
    EXPECT_EQ(config->tls->cert_file, "/etc/pathecho/server.crt");
    EXPECT_EQ(config->tls->key_file, "/k/server.key");
    EXPECT_EQ(config->tls->client_ca_file, "/etc/pathecho/ca.crt");
    EXPECT_EQ(config->tls->client_auth, ClientAuth::kRequireAndVerify);  // a CA and no policy
    EXPECT_EQ(config->tls->min_version, TLS1_3_VERSION);
    // The text sets no max_version, so the limit is the newest version the parser knows by name.
    EXPECT_EQ(config->tls->max_version, TLS1_3_VERSION);
    EXPECT_EQ(config->users.at("prometheus"), hash);

    const auto plain = load_web_config_text("basic_auth_users:\n  a: " + hash + "\n", "w.yml", &error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->tls);
    const auto empty = load_web_config_text("", "w.yml", &error);
    ASSERT_TRUE(empty) << error;
    // An empty file is valid and equals the defaults, unlike a file that cannot be read.
    EXPECT_EQ(*empty, WebConfig{});
}

TEST(WebConfig, RefusesWithFileLineAndColumn) {
    // Lines and columns count from 1 and point at the value or key at fault. In "  min_version:
    // TLS14" the value follows 15 characters, hence column 16. Faults of the TLS section as a
    // whole, such as a missing key file, point at its first key, 2:3.
    const struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"tls_config: {}\n", "w.yml:1:1: unknown key 'tls_config' (known: tls_server_config, basic_auth_users)"},
        {"tls_server_config:\n  cert_file: a\n", "w.yml:2:3: tls_server_config needs cert_file and key_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS14\n",
         "w.yml:4:16: min_version must be TLS10, TLS11, TLS12 or TLS13, not 'TLS14'"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS13\n  max_version: TLS12\n",
         "w.yml:2:3: min_version is above max_version"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: VerifyClientCertIfGiven\n",
         "w.yml:4:21: this client_auth_type needs client_ca_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Always\n",
         "w.yml:4:21: client_auth_type must be NoClientCert, RequestClientCert, RequireAnyClientCert, "
         "VerifyClientCertIfGiven or RequireAndVerifyClientCert, not 'Always'"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
         "w.yml:4:3: unknown key 'cipher_suites' in tls_server_config (known: cert_file, key_file, client_ca_file, "
         "client_auth_type, min_version, max_version)"},
        {"basic_auth_users:\n  a: secret\n",
         "w.yml:2:6: the password of 'a' is not a bcrypt hash ($2y$..., as htpasswd -nB writes it)"},
        {"basic_auth_users:\n  a: '$1$abc$abcdefghijklmnopqrstuv'\n",
         "w.yml:2:6: the password of 'a' is not a bcrypt hash ($2y$..., as htpasswd -nB writes it)"},
        {"basic_auth_users: [a]\n", "w.yml:1:19: basic_auth_users must be a mapping"},
        {"basic_auth_users:\n  a: x\n  a: y\n", "w.yml:3:3: duplicate key 'a' (first at line 2)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh string for each row, so a message from the row before cannot satisfy the
        // comparison.
        std::string error;
        EXPECT_FALSE(load_web_config_text(c.text, "w.yml", &error));
        EXPECT_EQ(error, c.message);
    }
    std::string error;
    // A file that cannot be opened has no place to point at, so the message is the path and the
    // system's error text.
    EXPECT_FALSE(load_web_config("/nonexistent/w.yml", &error));
    EXPECT_EQ(error, "/nonexistent/w.yml: No such file or directory");
}

TEST(BasicAuth, LetsInTheRightPasswordOnly) {
    // The password holds a colon on purpose: only the first colon of the decoded text may separate
    // user from password.
    const BasicAuth auth({{"prometheus", bcrypt("s3cret:with colon")}, {"other", bcrypt("x")}});
    // substr(6) drops "Basic ", so the third row differs from the first only in the letter case of
    // the scheme.
    const struct {
        std::string header;
        bool allowed;
    } cases[] = {
        {basic("prometheus:s3cret:with colon"), true},
        {basic("prometheus:s3cret:with colon"), true},  // again, from the cache
        {"basic " + basic("prometheus:s3cret:with colon").substr(6), true},
        {basic("prometheus:s3cret"), false},
        {basic("prometheus:"), false},
        {basic("other:s3cret:with colon"), false},  // another user's password
        {basic("nobody:s3cret:with colon"), false},
        {basic("prometheus"), false},
        {"Bearer abc", false},
        {"Basic !!!!", false},
        {"Basic ", false},
        {"", false},
    };
    // All rows go through the same object in order; the second row needs the first to have been
    // checked before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(auth.check(c.header), c.allowed);
    }
    // The empty header that was refused above passes here, because there is nobody to check
    // against.
    EXPECT_TRUE(BasicAuth({}).check(""));  // no users: open
}

TEST(BasicAuth, Base64AsRfc4648Section4) {
    // An empty optional means that decoding must fail: "YWJ" is not a multiple of four characters
    // long, and "Y!==" has a character outside the alphabet.
    const struct {
        const char *text;
        std::optional<std::string> octets;
    } cases[] = {
        {"", std::string()}, {"YQ==", std::string("a")}, {"YWI=", std::string("ab")}, {"YWJj", std::string("abc")},
        {"YWJ", std::nullopt}, {"Y!==", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string octets;
        const bool ok = decode_base64(c.text, &octets);
        EXPECT_EQ(ok, c.octets.has_value());
        if (ok && c.octets) {
            EXPECT_EQ(octets, *c.octets);
        }
    }
}

}  // namespace
