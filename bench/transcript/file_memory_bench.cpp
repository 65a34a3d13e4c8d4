// What the built program keeps resident after large file commands: a
// 3-hour meeting (1,800 segments by default) exported as PDF again and again
// through `export_transcript`, then its session file read for a recap again
// and again through `parse_transcript_sessions`, over the headless socket.
// Each phase runs in a program of its own from a fresh start; printed: the
// resident memory after start-up, after each quarter of the phase and at its
// end.
//
//   file_memory_bench [--parlanto PATH] [--exports N=20] [--reads N=20] [--segments N=1800]
//                     [--out DIR (keeps every export and every read's answer there)]
//
// The outputs of two builds compare byte for byte when both runs see the same
// wall clock (an export's header carries its time), e.g. under libfaketime
// (Debian's faketime package), with
//   FAKETIME="2026-03-01 10:00:00" FAKETIME_DONT_FAKE_MONOTONIC=1
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
// in the environment of `file_memory_bench --out DIR`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment_document.h"
#include "e2e_harness.h"
#include "platform/simhal/simhal.h"
#include "standin.h"
#include "transcript/session.h"

namespace fs = std::filesystem;
namespace hal = parlanto::platform::simhal;
namespace standin = parlanto::standin;
namespace transcript = parlanto::transcript;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using parlanto::bench::Child;
using parlanto::bench::Link;
using parlanto::bench::rss_mib;

namespace {

struct Options {
    std::string parlanto = PARLANTO_EXE;
    int exports = 20, reads = 20, segments = 1800;
    std::string out;
};

bool parse_args(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--parlanto")
            o.parlanto = next();
        else if (a == "--exports")
            o.exports = std::stoi(next());
        else if (a == "--reads")
            o.reads = std::stoi(next());
        else if (a == "--segments")
            o.segments = std::stoi(next());
        else if (a == "--out")
            o.out = next();
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return true;
}

const std::string kOriginal = "We need to deploy the cluster before Friday because the client expects a demo.";
const std::string kTranslated = "我们需要在周五之前部署集群，因为客户希望看到演示。";

// One segment every six seconds, listen and speak alternating as a meeting has them.
Json export_segments(int count) {
    Json segments = Json::array();
    for (int i = 0; i < count; ++i)
        segments.push_back({{"original", kOriginal + " (" + std::to_string(i) + ")"},
                            {"translated", kTranslated},
                            {"direction", i % 3 ? "listen" : "speak"},
                            {"timestamp", 1772359200000 + std::int64_t(i) * 6000}});
    return segments;
}

// Resident memory once the program has settled after a command.
double settled_rss(pid_t pid) {
    std::this_thread::sleep_for(300ms);
    return rss_mib(pid);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    char tmpl[] = "/tmp/parlanto-file-memory-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    for (auto d : {"home", "config", "cache", "data", "run", "world", "exports"}) fs::create_directories(dir / d);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path out = o.out.empty() ? dir / "exports" : fs::path(o.out);
    fs::create_directories(out);
    {
        hal::WorldOptions wo;
        wo.dir = dir / "world";
        wo.clock = hal::ClockMode::Passive;
        if (auto w = hal::World::open(wo); !w) {
            std::fprintf(stderr, "world: %s\n", w.error().c_str());
            return 1;
        }
    }

    // The 3-hour session file the recap reads parse.
    const fs::path transcripts = dir / "config" / "com.parlanto.desktop" / "transcripts";
    fs::create_directories(transcripts);
    fs::permissions(transcripts.parent_path(), fs::perms::owner_all);
    fs::permissions(transcripts, fs::perms::owner_all);
    std::string session_name;
    {
        // Ended an hour ago, so that the start-up's retention clean-up keeps it.
        const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                           std::chrono::seconds(6 * o.segments) - std::chrono::hours(1);
        auto s = transcript::create_session(transcripts, "en", "zh", "en", start);
        // A 3-hour meeting, one segment every six seconds.
        if (!s) {
            std::fprintf(stderr, "session: %s\n", s.error().c_str());
            return 1;
        }
        for (int i = 0; i < o.segments; ++i)
            (void)transcript::append_directional_segment_with_mode(*s, i % 3 ? "listen" : "speak", std::nullopt,
                                                                   kOriginal + " (" + std::to_string(i) + ")",
                                                                   kTranslated, start + std::chrono::seconds(6 * i));
        (void)transcript::close_session(*s, start + std::chrono::seconds(6 * o.segments));
        for (const auto& e : fs::directory_iterator(transcripts))
            if (e.is_regular_file()) session_name = e.path().filename().string();
    }

    auto service = standin::ServiceStandin::start({.tls = true});
    if (!service) {
        std::fprintf(stderr, "stand-in: %s\n", service.error().c_str());
        return 1;
    }
    const std::string base = (*service)->base_url();
    const Json deployment = parlanto::testing::deployment_document(base);
    (*service)->on("GET", "/.well-known/parlanto-client.json",
                   standin::Reply::text(200, deployment.dump(), "application/json"));

    // One program for the exports and a new one for the reads, each phase
    // from a fresh start, as a person does one or the other.
    const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                    {"XDG_CONFIG_HOME", (dir / "config").string()},
                                                    {"XDG_CACHE_HOME", (dir / "cache").string()},
                                                    {"XDG_DATA_HOME", (dir / "data").string()},
                                                    {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                                    {"PARLANTO_HEADLESS_SOCKET", (dir / "headless.sock").string()},
                                                    {"PARLANTO_DEV_DEPLOYMENT_BASELINE", deployment.dump()},
                                                    {"PARLANTO_SIMHAL_WORLD", (dir / "world").string()},
                                                    {"SSL_CERT_FILE", (*service)->ca_file().string()},
                                                    {"DISPLAY", ""}};
    struct Program {
        std::unique_ptr<Child> child;
        std::unique_ptr<Link> link;
        bool ok(const char* what, const Json& answer) {
            if (answer.is_object() && answer.contains("ok")) return true;
            std::fprintf(stderr, "%s: %s\n", what, answer.dump().c_str());
            for (auto& l : child->tail()) std::fprintf(stderr, "| %s\n", l.c_str());
            return false;
        }
    };
    auto start_program = [&]() -> std::optional<Program> {
        Program p;
        p.child = std::make_unique<Child>(std::vector<std::string>{o.parlanto}, env,
                                          [](const std::string&) { return false; });
        p.link = std::make_unique<Link>();
        if (!p.link->connect(dir / "headless.sock")) {
            std::fprintf(stderr, "no headless socket\n");
            for (auto& l : p.child->tail()) std::fprintf(stderr, "| %s\n", l.c_str());
            return std::nullopt;
        }
        // The program has started once it answers.
        if (!p.ok("get_transcript_sessions", p.link->call("get_transcript_sessions"))) return std::nullopt;
        return p;
    };

    std::printf("file commands and resident memory: parlanto=%s, %d segments (%s)\n", o.parlanto.c_str(), o.segments,
                session_name.c_str());
    {
        auto p = start_program();
        if (!p) return 1;
        const pid_t pid = p->child->pid();
        std::printf("  after start-up: %.0f MiB\n", settled_rss(pid));
        const Json segments = export_segments(o.segments);
        double peak = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 1; i <= o.exports; ++i) {
            const Json args = {{"path", (out / ("export-" + std::to_string(i) + ".pdf")).string()},
                               {"format", "pdf"},
                               {"headerLang", "en"},
                               {"sourceLang", "en"},
                               {"targetLang", "zh"},
                               {"meetingSource", "manual_export"},
                               {"segments", segments}};
            if (!p->ok("export_transcript", p->link->call("export_transcript", args))) return 1;
            peak = std::max(peak, rss_mib(pid));
            if (i % std::max(1, o.exports / 4) == 0)
                std::printf("    after %2d PDF exports: %.0f MiB\n", i, rss_mib(pid));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("  after %d PDF exports: %.0f MiB (largest seen %.0f MiB, %.2f s per export)\n", o.exports,
                    settled_rss(pid), peak, seconds / std::max(1, o.exports));
    }
    {
        auto p = start_program();
        if (!p) return 1;
        const pid_t pid = p->child->pid();
        std::printf("  after start-up: %.0f MiB\n", settled_rss(pid));
        double peak = 0;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 1; i <= o.reads; ++i) {
            auto answer = p->link->call("parse_transcript_sessions", {{"fileNames", {session_name}}});
            if (!p->ok("parse_transcript_sessions", answer)) return 1;
            if (!o.out.empty())
                std::ofstream(out / ("read-" + std::to_string(i) + ".json")) << answer["ok"].dump() << "\n";
            peak = std::max(peak, rss_mib(pid));
            if (i % std::max(1, o.reads / 4) == 0)
                std::printf("    after %2d recap reads: %.0f MiB\n", i, rss_mib(pid));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("  after %d recap reads: %.0f MiB (largest seen %.0f MiB, %.3f s per read)\n", o.reads,
                    settled_rss(pid), peak, seconds / std::max(1, o.reads));
    }
    return 0;
}
