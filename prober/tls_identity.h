// The certificate chain and private key that the prober's TLS listeners
// show, read from PEM files. Each handshake takes the pair loaded last
// (SSL_CTX_set_cert_cb sets it on that connection alone), so a reload can
// put a renewed certificate in place while connections are being accepted,
// without touching the shared SSL_CTX.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

class TlsIdentity {
public:
    // Reads the chain (the server's certificate first) and the key, and
    // checks that they belong together; on a failure keeps the pair it had
    // and returns false with one line in `error`.
    bool load(const std::string &cert_file, const std::string &key_file, std::string *error);
    // Every handshake of `context` from now on shows the pair loaded last.
    // This object must outlive `context`.
    void attach(SSL_CTX *context);

private:
    struct Pair;
    static int on_handshake(SSL *ssl, void *self);

    std::mutex mutex_;
    std::shared_ptr<const Pair> current_;
};
