// The streamed-speech stand-in's server side (Beast and Asio-SSL live here).
#include "standin_tts_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/codec.h"
#include "support/files.h"
#include "test_ca.h"

namespace parlanto::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
}  // namespace

struct TtsStreamStandin::Impl {
    Options options;
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<asio::ssl::context> ssl;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::filesystem::path temp_dir;
    std::filesystem::path ca_file;

    mutable std::mutex mutex;
    std::map<std::string, StreamScript> scripts;
    std::vector<RecordedRequest> recorded;
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> cut{0};

    ~Impl() { stop(); }

    void stop() {
        if (!io) return;
        asio::post(*io, [this] {
            error_code ignored;
            if (acceptor) acceptor->close(ignored);
        });
        work.reset();
        io->stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
        acceptor.reset();
        io.reset();
        if (!temp_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(temp_dir, ignored);
        }
    }

    template <class Stream>
    asio::awaitable<bool> write(Stream& stream, std::string_view text) {
        if (text.empty()) co_return true;
        error_code ec;
        beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
        co_await asio::async_write(stream, asio::buffer(text.data(), text.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    static asio::awaitable<void> pause(std::chrono::milliseconds delay) {
        if (delay.count() <= 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(delay);
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t{16} << 20);
        error_code ec;
        beast::get_lowest_layer(stream).expires_after(kReadTimeout);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        const auto& req = parser.get();
        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
        for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
        rec.body = req.body();

        StreamScript script;
        {
            std::lock_guard lock(mutex);
            auto it = scripts.find(rec.path);
            if (it != scripts.end() && rec.method == "POST") script = it->second;
        }
        StreamReply reply = script ? script(rec) : StreamReply::json(404, {{"error", "no route"}});
        {
            std::lock_guard lock(mutex);
            recorded.push_back(std::move(rec));
        }

        co_await pause(reply.delay_before_headers);
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                       std::string(http::obsolete_reason(http::int_to_status(reply.status))));
        for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
        std::size_t total = 0;
        for (const auto& p : reply.pieces) total += p.bytes.size();
        switch (reply.framing) {
            case Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
            case Framing::ContentLength: head += fmt::format("Content-Length: {}\r\n", total); break;
            case Framing::Close: break;
        }
        head += "Connection: close\r\n\r\n";
        if (!co_await write(stream, head)) co_return;

        for (const auto& piece : reply.pieces) {
            co_await pause(piece.delay);
            std::string framed = reply.framing == Framing::Chunked && !piece.bytes.empty()
                                     ? fmt::format("{:x}\r\n{}\r\n", piece.bytes.size(), piece.bytes)
                                     : piece.bytes;
            if (!co_await write(stream, framed)) {
                cut.fetch_add(1);
                co_return;
            }
            written.fetch_add(piece.bytes.size());
        }
        switch (reply.end) {
            case StreamEnd::Complete:
                if (reply.framing == Framing::Chunked) co_await write(stream, "0\r\n\r\n");
                break;
            case StreamEnd::Stall: co_await pause(reply.stall); break;
            case StreamEnd::Abort: break;
        }
        error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::awaitable<void> session(tcp::socket socket) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (options.send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(options.send_buffer), ignored);
        beast::tcp_stream plain(std::move(socket));
        if (!options.tls) {
            co_await serve(plain);
            co_return;
        }
        asio::ssl::stream<beast::tcp_stream> secure(std::move(plain), *ssl);
        error_code ec;
        beast::get_lowest_layer(secure).expires_after(kReadTimeout);
        co_await secure.async_handshake(asio::ssl::stream_base::server,
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await serve(secure);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(acceptor->get_executor(), session(std::move(socket)), asio::detached);
        }
    }
};

StreamReply StreamReply::ndjson(std::vector<std::string> lines) {
    StreamReply r;
    r.headers.emplace_back("Content-Type", "application/x-ndjson");
    for (auto& l : lines) r.pieces.push_back(StreamPiece{std::move(l), std::chrono::milliseconds(0)});
    return r;
}

StreamReply StreamReply::json(unsigned status, const nlohmann::json& body) {
    StreamReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.pieces.push_back(StreamPiece{body.dump(), std::chrono::milliseconds(0)});
    r.framing = Framing::ContentLength;
    return r;
}

TtsStreamStandin::TtsStreamStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TtsStreamStandin::~TtsStreamStandin() { impl_->stop(); }

Result<std::unique_ptr<TtsStreamStandin>> TtsStreamStandin::start(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    if (options.tls) {
        auto ca = TestCa::create();
        if (!ca) return err("cannot create the test CA: " + ca.error());
        auto dir = make_temp_dir("parlanto-tts-stream-");
        if (!dir) return err(dir.error());
        impl->temp_dir = *dir;
        impl->ca_file = *dir / "ca.pem";
        if (auto ok = support::write_file(impl->ca_file, ca->ca_cert_pem, 0644); !ok)
            return err("cannot write the CA file: " + ok.error());
        try {
            impl->ssl.emplace(asio::ssl::context::tls_server);
            impl->ssl->use_certificate_chain(asio::buffer(ca->server_cert_pem));
            impl->ssl->use_private_key(asio::buffer(ca->server_key_pem), asio::ssl::context::pem);
        } catch (const std::exception& e) {
            return err(std::string("cannot set up TLS: ") + e.what());
        }
    }
    try {
        impl->acceptor.emplace(*impl->io);
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        impl->acceptor->open(endpoint.protocol());
        impl->acceptor->set_option(tcp::acceptor::reuse_address(true));
        impl->acceptor->bind(endpoint);
        impl->acceptor->listen();
        impl->port = impl->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        return err(fmt::format("cannot listen on 127.0.0.1: {}", e.what()));
    }
    impl->work.emplace(impl->io->get_executor());
    asio::co_spawn(*impl->io, impl->accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) impl->threads.emplace_back([io = impl->io.get()] { io->run(); });
    return std::unique_ptr<TtsStreamStandin>(new TtsStreamStandin(std::move(impl)));
}

std::string TtsStreamStandin::base_url() const {
    return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "https" : "http", impl_->port);
}

std::filesystem::path TtsStreamStandin::ca_file() const { return impl_->ca_file; }

void TtsStreamStandin::on(std::string path, StreamScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[std::move(path)] = std::move(script);
}

std::vector<RecordedRequest> TtsStreamStandin::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::uint64_t TtsStreamStandin::body_bytes_written() const { return impl_->written.load(); }
std::uint64_t TtsStreamStandin::cut_short() const { return impl_->cut.load(); }

namespace ndjson {

std::string line(const nlohmann::json& event) { return event.dump() + "\n"; }

std::string translation(std::string_view request_id, std::string_view text, std::optional<nlohmann::json> glossary) {
    nlohmann::json result = {{"translatedText", text}};
    if (glossary) result["glossary"] = *glossary;
    return line({{"type", "translation"}, {"requestId", request_id}, {"result", result}});
}

std::string start(std::string_view request_id, std::uint32_t sample_rate) {
    return line({{"type", "start"},
                 {"requestId", request_id},
                 {"sampleRate", sample_rate},
                 {"channels", 1},
                 {"audioFormat", "pcm_f32le"}});
}

std::string pcm_base64(std::span<const float> samples) {
    std::string bytes(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
    return support::base64_encode(bytes);
}

std::string audio(std::string_view request_id, std::uint64_t seq, std::span<const float> samples,
                  std::optional<nlohmann::json> timing) {
    nlohmann::json e = {{"type", "audio"}, {"requestId", request_id}, {"seq", seq}, {"audio", pcm_base64(samples)}};
    if (timing) e["timing"] = *timing;
    return line(e);
}

std::string done(std::string_view request_id, std::uint64_t chunks, std::optional<nlohmann::json> timing) {
    nlohmann::json e = {{"type", "done"}, {"requestId", request_id}, {"chunks", chunks}};
    if (timing) e["timing"] = *timing;
    return line(e);
}

std::string error(std::string_view request_id, std::optional<std::string> code, std::optional<std::string> message) {
    nlohmann::json e = {{"type", "error"}, {"requestId", request_id}};
    if (code) e["code"] = *code;
    if (message) e["message"] = *message;
    return line(e);
}

std::vector<float> ramp(std::size_t count, std::size_t offset) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>((offset + i) % 10000) / 20000.0f;
    return out;
}

}  // namespace ndjson

std::string request_id_of(const RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object()) return {};
    auto it = body.find("requestId");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace parlanto::standin
