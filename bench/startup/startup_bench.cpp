// Start-up benchmark of the headless application.
//   bench_startup [--trust=both|system|bundle] [runs=9] [idle_ms=1000] [executable]
//   bench_startup --serve [--trust=system|bundle]
//                              prints the environment of a run and keeps the
//                              stand-in up until Enter (for profiling by hand)
// Each run starts `parlanto` with a fresh headless socket and the same home
// (so the deployment cache is warm after the first, unmeasured run), times
// process start to the first answer on the socket (the socket opens only
// after the setup step), waits idle_ms, reads VmRSS, then ends it with
// SIGTERM. Prints the distribution; measure a build without sanitizers.
//
// The stand-in serves HTTPS, so the deployment fetch costs what it costs on a
// user's machine: the trust store, a TLS handshake, and a document that is
// accepted and cached. The trust store is given in one of two ways (both, by
// default, their runs interleaved and their figures printed side by side):
//   system  the system's store as Debian keeps it, a hashed certificate
//           directory: a copy of the default directory's hashed entries with
//           the stand-in's CA added under its hash (SSL_CERT_DIR), no
//           SSL_CERT_FILE. What a user's machine gives the application.
//   bundle  the system's whole bundle with the stand-in's CA appended, named
//           by SSL_CERT_FILE, which the application reads whole at start:
//           the cost of loading every authority eagerly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "standin.h"
#include "test_ca.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string deployment_doc(const std::string& base) {
    return R"({"schemaVersion":1,"revision":1,"apiBaseUrl":")" + base + R"(","websiteUrl":")" + base +
           R"(","identity":{"issuer":"https://cognito-idp.eu-central-1.amazonaws.com/eu-central-1_bench","clientId":"bench"}})";
}

pid_t spawn(std::string exe, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Connects (retrying) and waits for the answer to one request.
bool ready(const fs::path& sock, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        const char req[] = "{\"id\":1,\"window\":\"main\",\"cmd\":\"get_system_locale\"}\n";
        (void)::write(fd, req, sizeof req - 1);
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        bool ok = ::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0;
        ::close(fd);
        return ok;
    }
    return false;
}

// The platform trust store with the stand-in's CA appended.
bool write_trust_bundle(const fs::path& target, const fs::path& standin_ca) {
    std::ofstream out(target, std::ios::binary);
    for (const fs::path& part : {fs::path(X509_get_default_cert_file()), standin_ca}) {
        std::ifstream in(part, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", part.c_str());
            return false;
        }
        out << in.rdbuf() << '\n';
    }
    return static_cast<bool>(out);
}

// The system's hashed certificate directory with the stand-in's CA added the
// way c_rehash adds one: "<subject hash>.<n>" links, the CA at the first free n.
bool write_trust_directory(const fs::path& target, const fs::path& standin_ca) {
    std::error_code ec;
    fs::create_directories(target, ec);
    const fs::path system_dir = X509_get_default_cert_dir();
    std::size_t mirrored = 0;
    for (const auto& entry : fs::directory_iterator(system_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 10 || name[8] != '.' || name.find_first_not_of("0123456789abcdef") != 8) continue;
        if (name.find_first_not_of("0123456789", 9) != std::string::npos) continue;
        std::error_code link_ec;
        fs::create_symlink(fs::canonical(entry.path(), link_ec), target / name, link_ec);
        if (!link_ec) ++mirrored;
    }
    if (mirrored == 0) {
        std::fprintf(stderr, "%s holds no hashed certificates to stand for the system's store\n", system_dir.c_str());
        return false;
    }
    std::ifstream in(standin_ca, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto added = parlanto::standin::write_hashed_ca(target, pem);
    if (!added) std::fprintf(stderr, "%s\n", added.error().c_str());
    return static_cast<bool>(added);
}

const char kDocumentPath[] = "/.well-known/parlanto-client.json";

std::size_t document_fetches(const parlanto::standin::ServiceStandin& svc) {
    auto all = svc.requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.path == kDocumentPath; });
}

std::string shell_quote(const std::string& v) {
    std::string q = "'";
    for (char c : v) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Shared objects mapped into the process, and whether GTK or WebKit is among
// them (a headless run should map neither).
std::pair<std::size_t, bool> mapped_libraries(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> libs;
    std::string line;
    while (std::getline(in, line)) {
        auto slash = line.find('/');
        if (slash == std::string::npos || line.find(".so", slash) == std::string::npos) continue;
        libs.insert(line.substr(slash));
    }
    bool windowed = std::any_of(libs.begin(), libs.end(), [](const std::string& l) {
        return l.find("libgtk-") != std::string::npos || l.find("libwebkit") != std::string::npos;
    });
    return {libs.size(), windowed};
}

template <class T>
T pct(std::vector<T> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

struct Mode {
    Mode(const char* n, const char* w, std::map<std::string, std::string> t) : name(n), what(w), trust(std::move(t)) {}
    const char* name;
    const char* what;
    std::map<std::string, std::string> trust;  // the variables that give its trust store
    std::vector<double> ms;
    std::vector<long> kib;
};

int main(int argc, char** argv) {
    bool serve = false;
    std::string trust = "both";
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--serve")
            serve = true;
        else if (a.starts_with("--trust="))
            trust = a.substr(8);
        else if (a.starts_with("--")) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        } else
            positional.emplace_back(a);
    }
    if (trust != "both" && trust != "system" && trust != "bundle") {
        std::fprintf(stderr, "--trust takes both, system or bundle\n");
        return 2;
    }
    if (serve && trust == "both") trust = "system";
    int runs = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 9;
    int idle_ms = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 1000;
    const std::string exe = positional.size() > 2 ? positional[2] : PARLANTO_EXE;  // another build, to compare
    auto standin = parlanto::standin::ServiceStandin::start({.tls = true});
    if (!standin) {
        std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    auto& svc = **standin;
    svc.on("GET", kDocumentPath,
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    char tmpl[] = "/tmp/parlanto-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    for (auto d : {"home", "config", "cache", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    std::vector<Mode> modes;
    if (trust != "bundle") {
        if (!write_trust_directory(root / "certs", svc.ca_file())) return 1;
        modes.emplace_back("system", "hashed certificate directory, as the system keeps it",
                           std::map<std::string, std::string>{{"SSL_CERT_DIR", (root / "certs").string()}});
    }
    if (trust != "system") {
        if (!write_trust_bundle(root / "trust.pem", svc.ca_file())) return 1;
        modes.emplace_back("bundle", "whole bundle named by SSL_CERT_FILE, read eagerly",
                           std::map<std::string, std::string>{{"SSL_CERT_FILE", (root / "trust.pem").string()}});
    }
    const std::map<std::string, std::string> base_env = {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"PATH", "/usr/bin:/bin"},
        {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment_doc(svc.base_url())},
    };
    auto env_of = [&](const Mode& m) {
        auto env = base_env;
        env.insert(m.trust.begin(), m.trust.end());
        return env;
    };
    const fs::path cache = root / "config" / "com.parlanto.desktop" / "deployment-config.json";

    if (serve) {
        auto env = env_of(modes.front());
        env["PARLANTO_HEADLESS_SOCKET"] = (root / "headless.sock").string();
        for (auto& [k, v] : env) std::printf("export %s=%s\n", k.c_str(), shell_quote(v).c_str());
        std::printf("# stand-in up; press Enter to stop\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        std::error_code ec;
        fs::remove_all(root, ec);
        return 0;
    }

    // The modes take turns run by run, so a machine that grows busier part
    // way through weighs on both alike.
    int serial = 0;
    for (int i = 0; i <= runs; ++i) {  // run 0 of each mode warms it and is not counted
        for (Mode& mode : modes) {
            auto env = env_of(mode);
            auto sock = root / ("headless-" + std::to_string(serial++) + ".sock");
            env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
            const std::size_t fetched = document_fetches(svc);
            auto t0 = Clock::now();
            pid_t pid = spawn(exe, env);
            if (pid < 0 || !ready(sock, std::chrono::seconds(30))) {
                std::fprintf(stderr, "%s run %d: the application did not become ready\n", mode.name, i);
                if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
                return 1;
            }
            double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
            long rss = rss_kib(pid);
            auto [libs, windowed] = mapped_libraries(pid);
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // Start-up fetches the document before it is ready; a run whose
            // handshake was refused would fall back to the cache and look fast.
            if (document_fetches(svc) != fetched + 1) {
                std::fprintf(stderr, "%s run %d: the deployment document was not fetched over TLS\n", mode.name, i);
                return 1;
            }
            if (i == 0) {
                // The measured runs must find a warm cache, as the aim says:
                // the document was fetched, trusted and accepted.
                if (!fs::exists(cache)) {
                    std::fprintf(stderr, "%s: the first run did not cache the deployment document\n", mode.name);
                    return 1;
                }
                continue;
            }
            mode.ms.push_back(elapsed);
            mode.kib.push_back(rss);
            std::printf("%s run %d: ready %.1f ms, idle RSS %.1f MiB, %zu shared objects mapped%s\n", mode.name, i,
                        elapsed, rss / 1024.0, libs, windowed ? " (GTK/WebKit among them)" : "");
        }
    }
    for (const Mode& m : modes) {
        if (m.ms.empty()) continue;
        std::printf("[%s] trust: %s\n", m.name, m.what);
        std::printf("[%s] startup_to_ready_ms: p50=%.1f p95=%.1f min=%.1f max=%.1f (n=%zu)\n", m.name, pct(m.ms, 0.5),
                    pct(m.ms, 0.95), *std::min_element(m.ms.begin(), m.ms.end()),
                    *std::max_element(m.ms.begin(), m.ms.end()), m.ms.size());
        std::printf("[%s] idle_rss_mib: p50=%.1f max=%.1f\n", m.name, pct(m.kib, 0.5) / 1024.0,
                    *std::max_element(m.kib.begin(), m.kib.end()) / 1024.0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
