// A TLS server on 127.0.0.1 with a self-signed certificate made at start:
// every handshake it takes fails verification on the client's side.
#pragma once

#include <memory>
#include <thread>

namespace dazo::testing {

class SelfSignedTlsListener {
 public:
  SelfSignedTlsListener();
  ~SelfSignedTlsListener();
  SelfSignedTlsListener(const SelfSignedTlsListener&) = delete;
  SelfSignedTlsListener& operator=(const SelfSignedTlsListener&) = delete;
  int port() const { return port_; }

  struct Context;

 private:
  std::unique_ptr<Context> context_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace dazo::testing
