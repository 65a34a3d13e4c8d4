#include "infra/tls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

// The value of an environment variable, with unset told apart from empty.
std::string env_key(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string("=") + v : std::string("-");
}

// Builds the platform trust store: the same authorities OpenSSL's default
// verify paths give (SSL_CERT_FILE or the default bundle, and SSL_CERT_DIR or
// the default directory), loaded so that start-up does not parse them all.
//  - Directories are searched by subject hash while a chain is built, so a
//    handshake reads only the one or two authorities it needs.
//  - Without SSL_CERT_FILE, the default bundle and the default directory are
//    the same authorities written twice by the system's CA tooling
//    (update-ca-certificates, update-ca-trust, ...); when that directory is
//    hashed it stands for the bundle. Only a system that keeps its
//    authorities in the bundle alone has the bundle read, whole, here.
//  - Any other file named by SSL_CERT_FILE is read whole, as OpenSSL reads it.
Result<X509_STORE*> load_platform_trust_store() {
    X509_STORE* store = X509_STORE_new();
    if (!store) return err("cannot load the platform trust store: " + last_tls_error("out of memory"));
    auto fail = [&](const char* what) -> Result<X509_STORE*> {
        std::string text = "cannot load the platform trust store: " + last_tls_error(what);
        X509_STORE_free(store);
        return err(text);
    };
    X509_LOOKUP* dirs = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (!dirs) return fail("out of memory");
    const char* file = std::getenv(X509_get_default_cert_file_env());
    const char* default_dir = X509_get_default_cert_dir();
    // Some environments name the system's own bundle in SSL_CERT_FILE for
    // every program; that is still the default bundle.
    std::error_code ec;
    const bool system_bundle = !file || std::filesystem::equivalent(file, X509_get_default_cert_file(), ec);
    if (system_bundle && is_hashed_certificate_directory(default_dir)) {
        // Searched first: the bundle it stands for was read before any
        // directory, so its authorities win over namesakes in SSL_CERT_DIR.
        if (X509_LOOKUP_add_dir(dirs, default_dir, X509_FILETYPE_PEM) != 1) return fail("out of memory");
    } else {
        X509_LOOKUP* bundle = X509_STORE_add_lookup(store, X509_LOOKUP_file());
        if (!bundle) return fail("out of memory");
        // A missing or unreadable bundle adds nothing, as with the default
        // verify paths: the handshake then fails on the unknown authority.
        X509_LOOKUP_load_file(bundle, file ? file : X509_get_default_cert_file(), X509_FILETYPE_PEM);
    }
    // SSL_CERT_DIR (a ':'-separated list) or the default directory. As with
    // the default verify paths, a directory that cannot be read adds nothing.
    X509_LOOKUP_add_dir(dirs, nullptr, X509_FILETYPE_DEFAULT);
    ERR_clear_error();
    return store;
}

// The platform trust store, made once per process and shared by every client
// context; the authorities it finds in directories stay cached in it. A
// change of SSL_CERT_FILE or SSL_CERT_DIR makes it afresh.
Result<X509_STORE*> shared_trust_store() {
    static std::mutex mu;
    static X509_STORE* store = nullptr;
    static std::string key;
    std::lock_guard lock(mu);
    std::string now = env_key(X509_get_default_cert_file_env()) + '\n' + env_key(X509_get_default_cert_dir_env());
    if (store && key == now) return store;
    auto fresh = load_platform_trust_store();
    if (!fresh) return fresh;
    if (store) X509_STORE_free(store);  // contexts made earlier keep their own reference
    store = *fresh;
    key = std::move(now);
    return store;
}

}  // namespace

bool is_hashed_certificate_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // "<8 hex digits>.<n>", the names OpenSSL looks certificates up by.
        const std::string name = it->path().filename().string();
        if (name.size() < 10 || name[8] != '.') continue;
        auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        if (!std::all_of(name.begin(), name.begin() + 8, lower_hex)) continue;
        if (!std::all_of(name.begin() + 9, name.end(), digit)) continue;
        std::error_code file_ec;
        if (std::filesystem::is_regular_file(it->path(), file_ec)) return true;  // through a link, too
    }
    return false;
}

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
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return err("cannot set the server name");
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, host.c_str()) != 1) return err("cannot set the expected host name");
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    return {};
}

}  // namespace parlanto::infra
