#pragma once
// TLS set-up shared by the service clients (HTTP now, WebSocket later).
#include <memory>
#include <string>

#include <openssl/types.h>

#include "support/result.h"

namespace boost::asio::ssl {
class context;
}

namespace parlanto::infra {

// A client TLS context: TLS 1.2 or newer, peer verification on, trust from
// the platform store (the default verify paths, which honour SSL_CERT_FILE
// and SSL_CERT_DIR), read once and shared until those variables change.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// Prepares one client session for `host` (a DNS name or an IP literal,
// without brackets): sends SNI for names and checks the certificate against
// the name or the address.
Status prepare_client_session(SSL* ssl, const std::string& host);

// The text of the most recent OpenSSL error on this thread, or `fallback`.
std::string last_tls_error(const std::string& fallback);

}  // namespace parlanto::infra
