#pragma once
// A throw-away certificate authority for the service stand-in: made at test
// time, never written anywhere but a temporary directory.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace parlanto::standin {

struct TestCa {
    std::string ca_cert_pem;      // what clients trust (SSL_CERT_FILE)
    std::string server_cert_pem;  // signed by the CA
    std::string server_key_pem;

    // A P-256 CA and a server certificate for the given names and addresses
    // (by default "localhost" and 127.0.0.1), valid from an hour ago for a day.
    static Result<TestCa> create(std::vector<std::string> dns_names = {"localhost"},
                                 std::vector<std::string> ip_addresses = {"127.0.0.1"});
};

// Writes a CA certificate into `dir` (created when missing) under its
// subject-hash name ("1a2b3c4d.0", the next free suffix), as c_rehash does,
// for clients that trust a hashed directory (SSL_CERT_DIR).
Status write_hashed_ca(const std::filesystem::path& dir, const std::string& ca_cert_pem);

// Creates a private temporary directory ("<TMPDIR>/parlanto-standin-XXXXXX").
Result<std::filesystem::path> make_temp_dir(const std::string& prefix = "parlanto-standin-");

}  // namespace parlanto::standin
