/*
 * Passes each line to a standard stream, if echo is on, and to the registered sinks, under one
 * registry mutex, so lines from several threads never interleave and reach every sink in the same
 * order. A Capture is such a sink: from construction to destruction it copies lines into its own
 * buffer, behind a second mutex that its queries take too.
 */
#include "support/console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace parlanto::console {
namespace {

struct Registry {
    std::mutex mu;
    std::map<int, Sink> sinks;
    int next = 1;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives past static destruction
    return *r;
}

std::atomic<bool> g_echo{true};

}  // namespace

void write(Stream stream, std::string_view line) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (g_echo.load(std::memory_order_relaxed)) {
        FILE* f = stream == Stream::Out ? stdout : stderr;
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fflush(f);
    }
    // Sinks run with the registry mutex held, so a sink must not call write, add_sink or
    // remove_sink: the mutex is not recursive.
    for (auto& [id, sink] : r.sinks) sink(stream, line);
}

void record(std::string_view prefix, std::string_view compact_json) {
    std::string line;
    line.reserve(prefix.size() + 1 + compact_json.size());
    line.append(prefix).append(" ").append(compact_json);
    write(Stream::Out, line);
}

int add_sink(Sink sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Ids only grow, so the map calls sinks in the order they were added.
    int id = r.next++;
    r.sinks.emplace(id, std::move(sink));
    return id;
}

void remove_sink(int id) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // An unknown or already removed id is ignored.
    r.sinks.erase(id);
}

void set_echo(bool echo) { g_echo.store(echo); }

struct Capture::Impl {
    mutable std::mutex mu;
    std::vector<std::pair<Stream, std::string>> lines;
};

Capture::Capture() : impl_(new Impl) {
    id_ = add_sink([impl = impl_](Stream s, std::string_view line) {
        std::lock_guard lock(impl->mu);
        impl->lines.emplace_back(s, std::string(line));
    });
}

Capture::~Capture() {
    // Unregister first: remove_sink waits for the registry mutex, so a write in progress has
    // finished with the buffer and no later one can reach it. Deleting first would leave the sink
    // a dangling pointer.
    remove_sink(id_);
    delete impl_;
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (auto& [s, l] : impl_->lines) out.push_back(l);
    return out;
}

std::vector<std::string> Capture::lines(Stream stream) const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (auto& [s, l] : impl_->lines)
        if (s == stream) out.push_back(l);
    return out;
}

std::vector<std::string> Capture::with_prefix(std::string_view prefix) const {
    std::lock_guard lock(impl_->mu);
    std::vector<std::string> out;
    for (auto& [s, l] : impl_->lines)
        if (std::string_view(l).starts_with(prefix)) out.push_back(l);
    return out;
}

bool Capture::contains(std::string_view line) const {
    std::lock_guard lock(impl_->mu);
    return std::any_of(impl_->lines.begin(), impl_->lines.end(), [&](auto& p) { return p.second == line; });
}

void Capture::clear() {
    std::lock_guard lock(impl_->mu);
    impl_->lines.clear();
}

}  // namespace parlanto::console
