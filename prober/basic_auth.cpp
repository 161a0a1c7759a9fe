/*
 * Checks an HTTP Basic Authorization value against a map from user names to crypt hashes. The
 * check decodes the credentials, picks the user's hash or a dummy one, and runs the slow hash only
 * when a digest of the same credentials is not yet in the cache of successes. The cache is shared
 * between callers under a mutex that is released while hashing. The dummy hash is made once, at
 * construction, from the first configured user's hash.
 */
#include "prober/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <memory>

namespace {

// Successful checks remembered at most; past that the cache starts again.
constexpr std::size_t kMaxVerified = 1024;
constexpr int kDefaultCost = 10;

// The cache keeps this SHA-256 digest instead of the password. The NUL separators keep "ab" with
// "c" apart from "a" with "bc", and including the stored hash ties an entry to the hash it was
// checked against.
std::string digest_of(const std::string &user, const std::string &password, const std::string &hash) {
    std::string input = user;
    input += '\0';
    input += password;
    input += '\0';
    input += hash;
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned length = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &length, EVP_sha256(), nullptr);
    // The joined string holds the password in the clear, so it is wiped before its memory is
    // released.
    OPENSSL_cleanse(input.data(), input.size());
    return std::string(reinterpret_cast<const char *>(out.data()), length);
}

// A bcrypt hash of a random password at the cost (and in the variant) of
// `like`, for checks of users that do not exist.
std::string dummy_like(const std::string &like) {
    // For a hash beginning "$2b$12$" the prefix is "$2b$" and the cost 12; a string of six
    // characters or fewer gets the default cost.
    const std::string prefix = like.substr(0, 4);
    const int cost = like.size() > 6 ? std::atoi(like.substr(4, 2).c_str()) : kDefaultCost;
    std::array<unsigned char, 16> random{};
    RAND_bytes(random.data(), static_cast<int>(random.size()));
    std::unique_ptr<char, decltype(&free)> salt(
        crypt_gensalt_ra(prefix.c_str(), static_cast<unsigned long>(cost), nullptr, 0), &free);
    if (!salt) {
        return like;  // checks against a real hash cost the same
    }
    std::string password;
    for (const unsigned char c : random) {
        // Mapping to letters keeps NUL out of the password, which crypt_ra would take as its end.
        password += static_cast<char>('a' + c % 26);
    }
    void *data = nullptr;
    int size = 0;
    const char *hash = crypt_ra(password.c_str(), salt.get(), &data, &size);
    // The hash lies inside the buffer that crypt_ra allocated, so it is copied before that buffer
    // is freed.
    std::string result = hash != nullptr && hash[0] == '$' ? std::string(hash) : like;
    free(data);
    return result;
}

}  // namespace

bool decode_base64(std::string_view text, std::string *octets) {
    if (text.size() % 4 != 0) {
        return false;
    }
    // Four characters decode to at most three octets: "YTpi" becomes "a:b".
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                       reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return false;
    }
    // EVP_DecodeBlock counts the padding as zero octets.
    std::size_t size = static_cast<std::size_t>(length);
    // Drops one octet for each trailing '=': "YTo=" decodes to three octets, of which the two in
    // "a:" remain.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) {
        --size;
    }
    out.resize(size);
    *octets = std::move(out);
    return true;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    if (!users_.empty()) {
        dummy_hash_ = dummy_like(users_.begin()->second);
    }
}

// Passing the stored hash as the setting makes crypt_ra reuse its variant, cost and salt, so the
// right password reproduces the same string. Lengths are compared first because CRYPTO_memcmp
// reads the given length from both sides.
bool BasicAuth::verify(const std::string &password, const std::string &hash) const {
    void *data = nullptr;
    int size = 0;
    const char *computed = crypt_ra(password.c_str(), hash.c_str(), &data, &size);
    // A failed crypt_ra gives nullptr or a string beginning with '*'.
    const bool same = computed != nullptr && strlen(computed) == hash.size() &&
                      CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
    if (data != nullptr) {
        OPENSSL_cleanse(data, static_cast<std::size_t>(size));
    }
    free(data);
    return same;
}

bool BasicAuth::check(std::string_view authorization) const {
    // With no users configured, every request is accepted, with or without a header.
    if (users_.empty()) {
        return true;
    }
    constexpr std::string_view kScheme = "Basic ";
    std::string decoded;
    // The size test comes first, so the comparison cannot read past a short header. The scheme
    // matches in any letter case.
    if (authorization.size() <= kScheme.size() ||
        !std::equal(kScheme.begin(), kScheme.end(), authorization.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }) ||
        !decode_base64(authorization.substr(kScheme.size()), &decoded)) {
        return false;
    }
    // The first colon separates the two, so a password may contain colons: "a:b:c" is user "a"
    // with password "b:c".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string user = decoded.substr(0, colon);
    const std::string password = decoded.substr(colon + 1);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    const auto found = users_.find(user);
    const std::string &hash = found != users_.end() ? found->second : dummy_hash_;
    const std::string digest = digest_of(user, password, hash);
    {
        const std::lock_guard lock(cache_mutex_);
        if (found != users_.end() && verified_.count(digest) != 0) {
            return true;
        }
    }
    // The hash is computed before the user test, so an unknown name costs a hash as well; swapping
    // the operands would skip it and let the response time tell which names exist.
    const bool good = verify(password, hash) && found != users_.end();
    if (good) {
        const std::lock_guard lock(cache_mutex_);
        // A full cache is emptied as a whole; users dropped from it pay for one more hash at their
        // next request.
        if (verified_.size() >= kMaxVerified) {
            verified_.clear();
        }
        verified_.insert(digest);
    }
    return good;
}
