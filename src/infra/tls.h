#pragma once
// TLS set-up shared by the service clients (HTTP now, WebSocket later).
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/types.h>

#include "support/result.h"

namespace boost::asio::ssl {
class context;
}

namespace parlanto::infra {

// A client TLS context: TLS 1.2 or newer, peer verification on, trust from
// the platform store: the authorities of OpenSSL's default verify paths
// (SSL_CERT_FILE or the default bundle, SSL_CERT_DIR or the default
// directory). Hashed directories are searched as handshakes need them, so a
// system store kept as a hashed directory is never parsed whole; the store is
// shared until those variables change.
Result<std::shared_ptr<boost::asio::ssl::context>> make_client_tls_context();

// Whether `dir` holds certificates under the subject-hash names OpenSSL
// searches ("1a2b3c4d.0"), i.e. can stand for the system's bundle.
bool is_hashed_certificate_directory(const std::filesystem::path& dir);

// Prepares one client session for `host` (a DNS name or an IP literal,
// without brackets): sends SNI for names and checks the certificate against
// the name or the address.
Status prepare_client_session(SSL* ssl, const std::string& host);

// The text of the most recent OpenSSL error on this thread, or `fallback`.
std::string last_tls_error(const std::string& fallback);

}  // namespace parlanto::infra
