// What the listen road's mechanics cost on this machine before any of the
// program's own logic, in ms of CPU per wall second (at 1x: per audio second).
// Each stage runs for --seconds after a short settle:
//   1. a bare 100 Hz period thread (absolute clock_nanosleep every 10 ms), the
//      capture clock's own wake;
//   2. the same thread writing an eventfd each period, and the thread that
//      eventfd wakes: the capture clock's hand-off to the io thread;
//   3. the woken thread as an Asio io thread (the eventfd read through a
//      stream_descriptor, as the runtime's io threads read theirs), writing one
//      binary WebSocket message per wake over TLS 1.3 on loopback, as the
//      recognition stream does;
//   4. the same over plain TCP, so the TLS engine's share shows.
// Thread figures come from each thread's CPU clock, "process" from getrusage.
// The messages go to the service stand-in (its WebSocket upgrade, a CA made
// at run time) in a child process, so its reading is not this process's; on
// loopback the kernel still charges the receiving half of TCP (softirq and the
// reader's wake-up) to the sender. The last line sums what the listen road
// cannot avoid: stage 3's period thread and io thread.
//
//   cpu_floor_bench [--seconds S=10] [--bytes N=320 (per message: 10 ms of 16 kHz 16-bit mono, as the recognition stream sends)]
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "e2e_harness.h"
#include "standin.h"
#include "standin_ws.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr long kPeriodNs = 10'000'000;
constexpr const char* kPath = "/floor";

double seconds_of(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) / 1e9; }
double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double thread_cpu(pthread_t thread) {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return seconds_of(t);
}

double process_cpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return seconds_of(r.ru_utime) + seconds_of(r.ru_stime);
}

void print_load() {
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load: %.2f %.2f %.2f (1, 5, 15 min)\n", load[0], load[1], load[2]);
}

void post_wake(int efd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
}

// The capture clock: wakes at absolute 10 ms steps and, given an eventfd,
// wakes its consumer through it every period.
void period_loop(const std::atomic<bool>& stop, int efd) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop.load(std::memory_order_relaxed)) {
        next.tv_nsec += kPeriodNs;
        if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (efd >= 0) post_wake(efd);
    }
}

// CPU of the given threads, of this process and of the peer process over
// `seconds` after a half-second settle, in ms per wall second, and the
// messages sent per second.
struct Figures {
    std::vector<double> threads;
    double process = 0;
    double peer = 0;
    double messages = 0;
};

using Counter = std::atomic<std::uint64_t>;

Figures measure(const std::vector<pthread_t>& threads, double seconds, pid_t peer, const Counter* sent = nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto sample = [&] {
        std::vector<double> v{parlanto::bench::cpu_seconds(peer), process_cpu(), sent ? double(sent->load()) : 0.0};
        for (auto t : threads) v.push_back(thread_cpu(t));
        return v;
    };
    auto wall0 = parlanto::bench::Clock::now();
    auto a = sample();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto b = sample();
    double wall = std::chrono::duration<double>(parlanto::bench::Clock::now() - wall0).count();
    auto per_s = [&](std::size_t i) { return (b[i] - a[i]) * 1000 / wall; };
    Figures f{.threads = {}, .process = per_s(1), .peer = per_s(0), .messages = (b[2] - a[2]) / wall};
    for (std::size_t i = 3; i < a.size(); ++i) f.threads.push_back(per_s(i));
    return f;
}

// The peer: drains every message of each WebSocket session.
struct Sink : parlanto::standin::UpgradeHandler {
    template <class Stream>
    static asio::awaitable<void> drain(Stream& stream, parlanto::standin::WsRequest request) {
        websocket::stream<Stream&> ws(stream);
        beast::error_code ec;
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        for (beast::flat_buffer buffer; !ec; buffer.clear())
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    }
    asio::awaitable<void> serve(beast::tcp_stream& s, parlanto::standin::WsRequest r,
                                parlanto::standin::RecordedRequest) override {
        co_await drain(s, std::move(r));
    }
    asio::awaitable<void> serve(asio::ssl::stream<beast::tcp_stream>& s, parlanto::standin::WsRequest r,
                                parlanto::standin::RecordedRequest) override {
        co_await drain(s, std::move(r));
    }
};

struct Peer {
    pid_t pid = -1;
    int hold = -1;  // closing it ends the peer
    std::uint16_t tls_port = 0, plain_port = 0;
    std::string ca_file;
};

// Forks the peer (before this process starts any thread): a TLS and a plain
// stand-in, whose ports and CA file it reports as one line.
std::optional<Peer> start_peer() {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return std::nullopt;
    Peer peer;
    peer.pid = ::fork();
    if (peer.pid < 0) return std::nullopt;
    if (peer.pid == 0) {
        ::close(up[0]), ::close(down[1]);
        auto tls = parlanto::standin::ServiceStandin::start({.tls = true});
        auto plain = parlanto::standin::ServiceStandin::start({});
        std::string line = "error: " + (tls ? plain ? std::string() : plain.error() : tls.error()) + "\n";
        if (tls && plain) {
            auto sink = std::make_shared<Sink>();
            (*tls)->on_upgrade(kPath, sink);
            (*plain)->on_upgrade(kPath, sink);
            line = fmt::format("{} {} {}\n", (*tls)->port(), (*plain)->port(), (*tls)->ca_file().string());
        }
        [[maybe_unused]] auto n = ::write(up[1], line.data(), line.size());
        char c;
        while (::read(down[0], &c, 1) > 0) {}
        if (tls) tls->reset();
        if (plain) plain->reset();
        ::_exit(0);
    }
    ::close(up[1]), ::close(down[0]);
    peer.hold = down[1];
    std::string line;
    for (char c; line.find('\n') == std::string::npos && ::read(up[0], &c, 1) == 1;) line += c;
    ::close(up[0]);
    std::istringstream in(line);
    if (!(in >> peer.tls_port >> peer.plain_port) || !std::getline(in >> std::ws, peer.ca_file)) {
        std::fprintf(stderr, "peer: %s", line.c_str());
        return std::nullopt;
    }
    return peer;
}

template <class Ws>
asio::awaitable<void> send_loop(Ws& ws, asio::posix::stream_descriptor& wake, const std::string& message,
                                const std::atomic<bool>& stop, Counter& sent) {
    std::uint64_t count = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        co_await wake.async_read_some(asio::buffer(&count, sizeof count), asio::use_awaitable);
        for (; count > 0 && !stop.load(std::memory_order_relaxed); --count, ++sent)
            co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
    }
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
}

// Stages 3 and 4 on a connected WebSocket: the period thread wakes an io
// thread, which sends one message per wake.
template <class Ws>
Figures send_stage(asio::io_context& io, Ws& ws, const std::string& message, double seconds, pid_t peer) {
    Counter sent{0};
    ws.binary(true);
    ws.auto_fragment(false);
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    asio::posix::stream_descriptor wake(io, efd);
    std::atomic<bool> stop{false};
    asio::co_spawn(io, send_loop(ws, wake, message, stop, sent), [](std::exception_ptr e) {
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& x) {
            std::fprintf(stderr, "send: %s\n", x.what());
        }
    });
    std::thread io_thread([&] { io.run(); });
    std::thread clock([&] { period_loop(stop, efd); });
    auto f = measure({clock.native_handle(), io_thread.native_handle()}, seconds, peer, &sent);
    stop = true;
    clock.join();
    post_wake(efd);
    io_thread.join();
    return f;
}

void print_send(const std::string& name, const Figures& f) {
    std::printf(
        "%s\n  period thread %.2f, io thread %.2f, process %.2f ms/s; %.1f messages/s; "
        "peer process %.0f ms/s (not counted, in clock ticks)\n",
        name.c_str(), f.threads[0], f.threads[1], f.process, f.messages, f.peer);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::size_t bytes = 320;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else if (a == "--bytes" && i + 1 < argc)
            bytes = std::stoul(argv[++i]);
        else {
            std::fprintf(stderr, "usage: cpu_floor_bench [--seconds S=10] [--bytes N=320]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    auto peer = start_peer();
    if (!peer) return 1;
    std::printf("cpu floor: 100 periods per second, %.0f s per stage, %zu-byte messages\n", seconds, bytes);
    print_load();

    std::atomic<bool> stop{false};
    {
        std::thread clock([&] { period_loop(stop, -1); });
        auto f = measure({clock.native_handle()}, seconds, peer->pid);
        stop = true;
        clock.join();
        std::printf("1. period thread alone\n  period thread %.2f, process %.2f ms/s\n", f.threads[0], f.process);
    }
    {
        stop = false;
        int efd = ::eventfd(0, EFD_CLOEXEC);
        std::thread woken([&] {
            std::uint64_t n;
            while (!stop.load(std::memory_order_relaxed) && ::read(efd, &n, sizeof n) > 0) {}
        });
        std::thread clock([&] { period_loop(stop, efd); });
        auto f = measure({clock.native_handle(), woken.native_handle()}, seconds, peer->pid);
        stop = true;
        clock.join();
        post_wake(efd);
        woken.join();
        ::close(efd);
        std::printf(
            "2. period thread waking a thread through an eventfd\n  period thread %.2f, woken thread %.2f, "
            "process %.2f ms/s\n",
            f.threads[0], f.threads[1], f.process);
    }

    std::string message(bytes, '\x5a');
    Figures tls_figures, plain_figures;
    try {
        asio::io_context io;
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        ctx.load_verify_file(peer->ca_file);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        websocket::stream<asio::ssl::stream<tcp::socket>> ws(io, ctx);
        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
        beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), peer->tls_port});
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
        ws.next_layer().handshake(asio::ssl::stream_base::client);
        ws.handshake(fmt::format("127.0.0.1:{}", peer->tls_port), kPath);
        std::string version = SSL_get_version(ws.next_layer().native_handle());
        tls_figures = send_stage(io, ws, message, seconds, peer->pid);
        print_send("3. the woken thread an Asio io thread, one message per wake over " + version + " WebSocket",
                   tls_figures);

        asio::io_context plain_io;
        websocket::stream<tcp::socket> plain(plain_io);
        plain.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer->plain_port});
        plain.next_layer().set_option(tcp::no_delay(true));
        plain.handshake(fmt::format("127.0.0.1:{}", peer->plain_port), kPath);
        plain_figures = send_stage(plain_io, plain, message, seconds, peer->pid);
        print_send("4. the same over plain WebSocket", plain_figures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "WebSocket: %s\n", e.what());
        return 1;
    }
    ::close(peer->hold);
    ::waitpid(peer->pid, nullptr, 0);

    std::printf("TLS share of the io thread: %.2f ms/s\n", tls_figures.threads[1] - plain_figures.threads[1]);
    std::printf("floor: %.2f ms CPU per audio second (period wake + hand-off + TLS WebSocket send)\n",
                tls_figures.threads[0] + tls_figures.threads[1]);
    print_load();
}
