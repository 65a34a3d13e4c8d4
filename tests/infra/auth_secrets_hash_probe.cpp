// Prints the installation id hash computed by a fresh process.
//   transport_hash_probe <XDG_DATA_HOME> memory-unavailable|libsecret
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "infra/auth_secrets.h"
#include "platform/secrets/secret_store.h"

int main(int argc, char** argv) {
    using namespace parlanto;
    if (argc != 3) {
        std::fprintf(stderr, "usage: transport_hash_probe DATA_HOME memory-unavailable|libsecret\n");
        return 2;
    }
    std::string mode = argv[2];
    if (mode == "memory-unavailable") {
        auto store = std::make_shared<platform::secrets::MemoryStore>();
        store->fail_all(platform::secrets::kNotAvailable);
        infra::auth_secrets::set_store(store);
    } else if (mode != "libsecret") {
        std::fprintf(stderr, "unknown store %s\n", mode.c_str());
        return 2;
    }
    infra::auth_secrets::set_env(support::env_from({{"XDG_DATA_HOME", argv[1]}, {"HOME", argv[1]}}));
    auto hash = infra::auth_secrets::desktop_installation_id_hash();
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
}
