// Owners of key material: every copy is wiped with OPENSSL_cleanse when it
// goes out of scope, so no passphrase or session key outlives its use.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// A fixed-size secret (a session key, a derived key). Zero when constructed.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() { octets_.fill(0); }
    SecretBytes(const SecretBytes &other) : octets_(other.octets_) {}
    SecretBytes &operator=(const SecretBytes &other) {
        octets_ = other.octets_;
        return *this;
    }
    ~SecretBytes() { OPENSSL_cleanse(octets_.data(), N); }

    std::span<uint8_t, N> span() { return std::span<uint8_t, N>(octets_); }
    std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(octets_); }
    uint8_t *data() { return octets_.data(); }
    const uint8_t *data() const { return octets_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<uint8_t, N> octets_;
};

// A secret whose length is known only at run time (a passphrase, the text of
// a key file). Move-only: the one heap block is wiped before it is freed.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) : octets_(std::make_unique<uint8_t[]>(size)), size_(size) {}
    explicit SecretBuffer(std::span<const uint8_t> from) : SecretBuffer(from.size()) {
        std::copy(from.begin(), from.end(), octets_.get());
    }
    SecretBuffer(SecretBuffer &&other) noexcept : octets_(std::move(other.octets_)), size_(other.size_) {
        other.size_ = 0;
    }
    SecretBuffer &operator=(SecretBuffer &&other) noexcept {
        if (this != &other) {
            wipe();
            octets_ = std::move(other.octets_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    ~SecretBuffer() { wipe(); }

    std::span<uint8_t> span() { return {octets_.get(), size_}; }
    std::span<const uint8_t> span() const { return {octets_.get(), size_}; }
    std::size_t size() const { return size_; }

private:
    void wipe() {
        if (octets_) {
            OPENSSL_cleanse(octets_.get(), size_);
        }
    }

    std::unique_ptr<uint8_t[]> octets_;
    std::size_t size_ = 0;
};
