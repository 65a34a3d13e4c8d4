#pragma once
// Console diagnostics: one line each, standard output for diagnostics and
// standard error for errors. Every line starts with a bracketed component
// prefix ("[app] ...", "[latency] {...}"). Lines also reach the file log once
// the logging plugin is installed. Never call from a real-time thread.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace parlanto::console {

enum class Stream { Out, Err };

// Writes one line (a newline is appended).
void write(Stream stream, std::string_view line);

template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
    write(Stream::Out, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Stream::Err, fmt::format(f, std::forward<Args>(args)...));
}

// A structured record: "{prefix} {compact json}".
void record(std::string_view prefix, std::string_view compact_json);

// An extra receiver of every line (the file log, a test capture). Returns an
// id for remove_sink.
using Sink = std::function<void(Stream, std::string_view)>;
int add_sink(Sink sink);
void remove_sink(int id);

// Keeps lines from reaching the real stdout/stderr (tests that capture).
void set_echo(bool echo);

// Captures every line while alive; thread-safe.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;  // both streams, in order
    std::vector<std::string> lines(Stream s) const;
    // Lines starting with prefix.
    std::vector<std::string> with_prefix(std::string_view prefix) const;
    bool contains(std::string_view line) const;
    void clear();

private:
    struct Impl;
    Impl* impl_;
    int id_;
};

}  // namespace parlanto::console
