/*
 * Gives each test its own application home under the system temp folder, with helpers to plant
 * files before a start and read them back after it. Paths all derive from one root, and the
 * destructor removes that root with everything in it. The child-process helper serves tests in
 * which a process has to die without taking the test runner with it.
 */
#pragma once
// A temporary application home for diagnostics tests, removed afterwards,
// and a way to run a piece of a test in a child process.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "diagnostics/session.h"

namespace parlanto::diagnostics::testing {

namespace fs = std::filesystem;

// Owns its folder, so it cannot be copied: a second owner would delete the files under the first.
class TempStore {
public:
    TempStore() {
        std::string tmpl = (fs::temp_directory_path() / "parlanto-diag-XXXXXX").string();
        // mkdtemp fills in the X characters in place, so it needs a writable buffer, and it
        // creates the folder.
        root_ = ::mkdtemp(tmpl.data());
    }
    ~TempStore() {
        // The error_code form does not report a failed removal by throwing, which would end the
        // program from a destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    fs::path root() const { return root_; }
    // Not created by the constructor, so a test can observe how the first start creates it.
    fs::path app_data() const { return root_ / "config" / "com.parlanto.desktop"; }
    fs::path dir() const { return app_data() / "diagnostics"; }
    fs::path file(std::string_view name) const { return dir() / name; }

    InitOptions options(bool panic_capture = false) const {
        InitOptions o;
        o.app_data_dir = app_data();
        o.log_dir = root_ / "logs";
        o.app_version = "1.4.2";
        o.install_panic_capture = panic_capture;
        return o;
    }

    // Throws because the gtest ASSERT macros work only in functions that return void.
    DiagnosticsState start(bool panic_capture = false) const {
        auto s = initialize(options(panic_capture));
        if (!s) throw std::runtime_error("initialize failed: " + s.error());
        return *s;
    }

    void write(std::string_view name, std::string_view bytes) const {
        // Creates the folders itself, so files can be planted before the first start.
        fs::create_directories(dir());
        std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    std::string read(std::string_view name) const {
        // A file that is absent reads as an empty string. Use exists to tell the two apart.
        std::ifstream f(file(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    bool exists(std::string_view name) const { return fs::exists(file(name)); }

    std::vector<std::string> lines(std::string_view name) const {
        std::vector<std::string> out;
        // getline drops the line break, and a final one adds no empty entry.
        std::stringstream ss(read(name));
        std::string line;
        while (std::getline(ss, line)) out.push_back(line);
        return out;
    }

    // Every line of the file, parsed (a line that does not parse fails the test
    // through a discarded value).
    std::vector<nlohmann::json> records(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (auto& l : lines(name)) out.push_back(nlohmann::json::parse(l, nullptr, false));
        return out;
    }

    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        // A record without an event type shows as "?", so the list keeps its length.
        for (auto& r : records("events.ndjson")) out.push_back(r.value("eventType", "?"));
        return out;
    }

private:
    fs::path root_;
};

// Runs `body` in a child process and returns its wait status.
template <class F>
int in_child(F body) {
    // The child works on a copy of memory, so results have to return through a pipe, a file or the
    // status. It leaves through _exit, which skips the parent's exit handlers and buffered output.
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, to be read with WIFSIGNALED, WEXITSTATUS and the like.
    return status;
}

}  // namespace parlanto::diagnostics::testing
