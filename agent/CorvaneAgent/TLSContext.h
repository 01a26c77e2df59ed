#pragma once

// A server TLS context built from the agent's TLS configuration.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "CorvaneAgent/SessionServices.h"

namespace corvane {

// A server context with the configuration's certificate chain and private key
// (PEM), TLS 1.2 at least, only forward-secret AEAD cipher suites (ECDHE with
// AES-GCM or ChaCha20-Poly1305; all TLS 1.3 suites), and ALPN answered from
// the configuration's protocol list (its first entry that the client offers;
// no ALPN when none is offered). Asks no client certificate. Throws
// std::runtime_error when the chain or key cannot be used.
std::shared_ptr<boost::asio::ssl::context> makeServerSSLContext(const ServerTLSConfig& config);

}  // namespace corvane
