// HTTP basic auth (RFC 7617) against bcrypt hashes. A bcrypt check costs
// tens of milliseconds by design, and Prometheus sends the same credentials
// at every scrape, so a check that succeeded is remembered (a digest of
// user, password and hash, never the password). Every refusal costs one
// bcrypt check too, an unknown user's against a hash of the same cost, so
// the time of an answer does not tell which users exist.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

class BasicAuth {
public:
    // `users`: user -> bcrypt hash ($2a$, $2b$ or $2y$); none lets every
    // request in.
    explicit BasicAuth(std::map<std::string, std::string> users);

    bool open() const { return users_.empty(); }

    // Whether an Authorization header's value ("Basic " and base 64 of
    // user:password) names a user and that user's password. Thread-safe.
    bool check(std::string_view authorization) const;

private:
    bool verify(const std::string &password, const std::string &hash) const;

    std::map<std::string, std::string> users_;
    std::string dummy_hash_;  // for users that do not exist
    mutable std::mutex cache_mutex_;
    mutable std::set<std::string> verified_;  // SHA-256 of user, password and hash
};

// The octets that base 64 (RFC 4648 section 4, padded) `text` stands for;
// false when it is not that.
bool decode_base64(std::string_view text, std::string *octets);
