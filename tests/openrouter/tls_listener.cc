/*
 * Accepts connections one at a time, attempts a TLS handshake on each and closes it without
 * exchanging data. The constructor prepares the key, certificate and socket before starting the
 * thread, which therefore reads them without a lock.
 */
#include "tests/openrouter/tls_listener.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "base/c_handle.h"
#include "tests/openrouter/fake_openrouter.h"

namespace dazo::testing {

using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = CHandle<X509, X509_free>;
using CtxPtr = CHandle<SSL_CTX, SSL_CTX_free>;
using SslPtr = CHandle<SSL, SSL_free>;

struct SelfSignedTlsListener::Context {
  KeyPtr key;
  CertPtr cert;
  CtxPtr ctx;
};

namespace {

std::unique_ptr<SelfSignedTlsListener::Context> make_context() {
  auto c = std::make_unique<SelfSignedTlsListener::Context>();
  c->key.reset(EVP_EC_gen("P-256"));
  c->cert.reset(X509_new());
  if (!c->key || !c->cert) std::abort();
  X509* x = c->cert.get();
  // The field is zero-based: 2 means X.509 version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, c->key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  // Signing comes last because the signature covers the fields set above.
  if (X509_sign(x, c->key.get(), EVP_sha256()) == 0) std::abort();
  c->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!c->ctx || SSL_CTX_use_certificate(c->ctx.get(), x) != 1 ||
      SSL_CTX_use_PrivateKey(c->ctx.get(), c->key.get()) != 1) {
    std::abort();
  }
  return c;
}

}  // namespace

SelfSignedTlsListener::SelfSignedTlsListener() : context_(make_context()) {
  listener_ = listen_on_loopback(8, port_);
  thread_ = std::thread([this] {
    // Ends when the destructor shuts the listener down.
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SslPtr ssl(SSL_new(context_->ctx.get()));
      // The handshake result is ignored: a client that rejects the certificate is the expected
      // case, and the loop must go on to the next one.
      if (ssl && SSL_set_fd(ssl.get(), fd) == 1) (void)SSL_accept(ssl.get());
      ::close(fd);
    }
  });
}

SelfSignedTlsListener::~SelfSignedTlsListener() {
  ::shutdown(listener_, SHUT_RDWR);
  // Joined before closing, so the thread cannot call accept4 on a descriptor number that has been
  // reused.
  thread_.join();
  ::close(listener_);
}

}  // namespace dazo::testing
