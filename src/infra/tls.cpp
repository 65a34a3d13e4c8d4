#include "infra/tls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace parlanto::infra {

namespace ssl = boost::asio::ssl;

std::string last_tls_error(const std::string& fallback) {
    unsigned long code = ERR_get_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The platform trust store, read once per process and shared by every client
// context: reading the system bundle costs tens of milliseconds each time. A
// change of SSL_CERT_FILE or SSL_CERT_DIR reads it afresh.
Result<X509_STORE*> shared_trust_store() {
    static std::mutex mu;
    static X509_STORE* store = nullptr;
    static std::string key;
    std::lock_guard lock(mu);
    std::string now = env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR");
    if (store && key == now) return store;
    X509_STORE* fresh = X509_STORE_new();
    if (!fresh) return err("cannot load the platform trust store: " + last_tls_error("out of memory"));
    if (X509_STORE_set_default_paths(fresh) != 1) {
        X509_STORE_free(fresh);
        return err("cannot load the platform trust store: " + last_tls_error("unknown error"));
    }
    ERR_clear_error();
    if (store) X509_STORE_free(store);  // contexts made earlier keep their own reference
    store = fresh;
    key = std::move(now);
    return store;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> make_client_tls_context() {
    std::shared_ptr<ssl::context> ctx;
    try {
        ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    } catch (const std::exception& e) {
        return err(std::string("cannot create TLS context: ") + e.what());
    }
    SSL_CTX* native = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
        return err("cannot create TLS context: " + last_tls_error("protocol version"));
    auto store = shared_trust_store();
    if (!store) return err(store.error());
    SSL_CTX_set1_cert_store(native, *store);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

Status prepare_client_session(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (!ec) {
        // Certificates name IP addresses in subjectAltName; no SNI for them.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
            return err("cannot set the expected peer address");
    } else {
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
            return err("cannot set the server name");
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1)
            return err("cannot set the expected host name");
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return {};
}

}  // namespace parlanto::infra
