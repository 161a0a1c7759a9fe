/*
 * Loads a certificate chain and key into a fresh pair, checks it, and only then swaps it in under
 * a mutex as the current one. The handshake callback copies the shared pointer under the same
 * mutex and installs that pair on its connection. A reload therefore never changes a pair in use,
 * and the old one is freed when its last holder lets go.
 */
#include "prober/tls_identity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

namespace {

std::string openssl_error() {
    // Takes the oldest queued error and drops the rest, so that none is reported for a later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    return line;
}

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

}  // namespace

struct TlsIdentity::Pair {
    X509 *certificate = nullptr;
    STACK_OF(X509) *chain = nullptr;  // the certificates after the first
    EVP_PKEY *key = nullptr;

    Pair() = default;
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    ~Pair() {
        // These free functions accept null, so a pair left half filled by an early return in
        // load() can be destroyed as it is.
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

bool TlsIdentity::load(const std::string &cert_file, const std::string &key_file, std::string *error) {
    ERR_clear_error();
    auto pair = std::make_shared<Pair>();
    {
        const std::unique_ptr<FILE, FileCloser> file(fopen(cert_file.c_str(), "re"));
        if (!file) {
            *error = cert_file + ": " + strerror(errno);
            return false;
        }
        pair->certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
        if (pair->certificate == nullptr) {
            *error = cert_file + ": no PEM certificate: " + openssl_error();
            return false;
        }
        pair->chain = sk_X509_new_null();
        while (X509 *next = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
            // The stack takes over the certificate, and the pair's destructor frees it with the
            // chain.
            sk_X509_push(pair->chain, next);
        }
        ERR_clear_error();  // the end of the file
    }
    {
        const std::unique_ptr<FILE, FileCloser> file(fopen(key_file.c_str(), "re"));
        if (!file) {
            *error = key_file + ": " + strerror(errno);
            return false;
        }
        pair->key = PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr);
        if (pair->key == nullptr) {
            *error = key_file + ": no PEM private key: " + openssl_error();
            return false;
        }
    }
    if (X509_check_private_key(pair->certificate, pair->key) != 1) {
        *error = key_file + ": not the key of " + cert_file;
        ERR_clear_error();
        return false;
    }
    const std::lock_guard lock(mutex_);
    // Reached only when every step has succeeded, so a failed load leaves the former pair serving.
    current_ = std::move(pair);
    return true;
}

void TlsIdentity::attach(SSL_CTX *context) { SSL_CTX_set_cert_cb(context, on_handshake, this); }

int TlsIdentity::on_handshake(SSL *ssl, void *self) {
    auto *identity = static_cast<TlsIdentity *>(self);
    std::shared_ptr<const Pair> pair;
    {
        const std::lock_guard lock(identity->mutex_);
        // The copy keeps the pair alive after the lock is released, even if load() replaces it
        // during this handshake.
        pair = identity->current_;
    }
    if (pair == nullptr) {
        return 0;  // the handshake fails
    }
    // Each takes its own references (override: replaces what the context set).
    return SSL_use_cert_and_key(ssl, pair->certificate, pair->key, pair->chain, 1) == 1 ? 1 : 0;
}
