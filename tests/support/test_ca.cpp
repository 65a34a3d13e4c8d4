#include "test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace parlanto::standin {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string openssl_error(const char* what) {
    unsigned long code = ERR_get_error();
    char buf[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + ": " + buf;
}

Status add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return err(openssl_error("certificate extension"));
    return {};
}

Result<Owned<X509>> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                              const std::vector<std::pair<int, std::string>>& extensions) {
    Owned<X509> cert(X509_new());
    if (!cert) return err(openssl_error("X509_new"));
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Parlanto test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    for (const auto& [nid, value] : extensions)
        if (auto ok = add_ext(cert.get(), signer, nid, value); !ok) return err(ok.error());
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return err(openssl_error("X509_sign"));
    return cert;
}

Result<std::string> bio_text(BIO* bio) {
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len < 0) return err("BIO");
    return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> cert_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return err(openssl_error("PEM"));
    return bio_text(bio.get());
}

Result<std::string> key_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return err(openssl_error("PEM"));
    return bio_text(bio.get());
}

}  // namespace

Result<TestCa> TestCa::create(std::vector<std::string> dns_names, std::vector<std::string> ip_addresses) {
    Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
    Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) return err(openssl_error("key generation"));

    auto ca = make_cert(ca_key.get(), "Parlanto test CA", nullptr, ca_key.get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
    if (!ca) return err(ca.error());

    std::string san;
    auto add_name = [&san](std::string_view kind, const std::string& name) {
        if (!san.empty()) san += ',';
        san += kind;
        san += name;
    };
    for (const auto& n : dns_names) add_name("DNS:", n);
    for (const auto& a : ip_addresses) add_name("IP:", a);
    std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                     {NID_key_usage, "critical,digitalSignature"},
                                                     {NID_ext_key_usage, "serverAuth"},
                                                     {NID_authority_key_identifier, "keyid"}};
    if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
    auto server =
        make_cert(server_key.get(), dns_names.empty() ? "standin" : dns_names.front(), ca->get(), ca_key.get(), exts);
    if (!server) return err(server.error());

    TestCa out;
    auto a = cert_pem(ca->get());
    auto b = cert_pem(server->get());
    auto c = key_pem(server_key.get());
    if (!a || !b || !c) return err("cannot encode the test certificates");
    out.ca_cert_pem = std::move(*a);
    out.server_cert_pem = std::move(*b);
    out.server_key_pem = std::move(*c);
    return out;
}

Result<std::filesystem::path> make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return err("cannot create a temporary directory");
    return std::filesystem::path(pattern);
}

Status write_hashed_ca(const std::filesystem::path& dir, const std::string& ca_cert_pem) {
    Owned<BIO> in(BIO_new_mem_buf(ca_cert_pem.data(), static_cast<int>(ca_cert_pem.size())));
    Owned<X509> cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return err(openssl_error("CA certificate"));
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert.get()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (int n = 0; n < 100; ++n) {
        auto target = dir / (std::string(hash) + "." + std::to_string(n));
        if (std::filesystem::exists(std::filesystem::symlink_status(target))) continue;
        FILE* out = std::fopen(target.c_str(), "wx");
        if (!out) return err("cannot write " + target.string());
        bool ok = std::fwrite(ca_cert_pem.data(), 1, ca_cert_pem.size(), out) == ca_cert_pem.size();
        ok = std::fclose(out) == 0 && ok;
        if (!ok) return err("cannot write " + target.string());
        return {};
    }
    return err("no free hash name in " + dir.string());
}

}  // namespace parlanto::standin
