// Start-up benchmark of the headless application.
//   bench_startup [runs=9] [idle_ms=1000] [executable]
//   bench_startup --serve      prints the environment of a run and keeps the
//                              stand-in up until Enter (for profiling by hand)
// Each run starts `parlanto` with a fresh headless socket and the same home
// (so the deployment cache is warm after the first, unmeasured run), times
// process start to the first answer on the socket (the socket opens only
// after the setup step), waits idle_ms, reads VmRSS, then ends it with
// SIGTERM. Prints the distribution; measure a build without sanitizers.
//
// The stand-in serves HTTPS, and the trust store the application loads is
// the platform's own bundle plus the stand-in's CA, so the deployment fetch
// costs what it costs on a user's machine: a full trust store, a TLS
// handshake, and a document that is accepted and cached.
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
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "standin.h"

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

int main(int argc, char** argv) {
    const bool serve = argc > 1 && std::string_view(argv[1]) == "--serve";
    int runs = argc > 1 && !serve ? std::atoi(argv[1]) : 9;
    int idle_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string exe = argc > 3 ? argv[3] : PARLANTO_EXE;  // another build, to compare
    auto standin = parlanto::standin::ServiceStandin::start({.tls = true});
    if (!standin) {
        std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
        return 1;
    }
    auto& svc = **standin;
    svc.on("GET", "/.well-known/parlanto-client.json",
           parlanto::standin::Reply::text(200, deployment_doc(svc.base_url()), "application/json"));

    char tmpl[] = "/tmp/parlanto-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    for (auto d : {"home", "config", "cache", "data", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    if (!write_trust_bundle(root / "trust.pem", svc.ca_file())) return 1;
    std::map<std::string, std::string> env = {
        {"HOME", (root / "home").string()},   {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()}, {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()}, {"PATH", "/usr/bin:/bin"},
        {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment_doc(svc.base_url())},
        {"SSL_CERT_FILE", (root / "trust.pem").string()},
    };
    const fs::path cache = root / "config" / "com.parlanto.desktop" / "deployment-config.json";

    if (serve) {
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

    std::vector<double> ms;
    std::vector<long> kib;
    for (int i = 0; i <= runs; ++i) {  // run 0 warms the cache and is not counted
        auto sock = root / ("headless-" + std::to_string(i) + ".sock");
        env["PARLANTO_HEADLESS_SOCKET"] = sock.string();
        auto t0 = Clock::now();
        pid_t pid = spawn(exe, env);
        if (pid < 0 || !ready(sock, std::chrono::seconds(30))) {
            std::fprintf(stderr, "run %d: the application did not become ready\n", i);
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
        if (i == 0) {
            // The measured runs must find a warm cache, as the aim says.
            if (!fs::exists(cache)) {
                std::fprintf(stderr, "the first run did not cache the deployment document\n");
                return 1;
            }
            continue;
        }
        ms.push_back(elapsed);
        kib.push_back(rss);
        std::printf("run %d: ready %.1f ms, idle RSS %.1f MiB, %zu shared objects mapped%s\n", i, elapsed,
                    rss / 1024.0, libs, windowed ? " (GTK/WebKit among them)" : "");
    }
    std::printf("startup_to_ready_ms: p50=%.1f p95=%.1f min=%.1f max=%.1f (n=%zu)\n", pct(ms, 0.5), pct(ms, 0.95),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()), ms.size());
    std::printf("idle_rss_mib: p50=%.1f max=%.1f\n", pct(kib, 0.5) / 1024.0,
                *std::max_element(kib.begin(), kib.end()) / 1024.0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
