/*
 * Turns a page's request path into a decompressed file from a table of Brotli-compressed assets.
 * resolve_asset cleans the path, tries its candidates in order through find, and hands the first
 * match to serve, which unpacks the bytes and picks the MIME type from the table key instead of
 * the requested path. A path that matches nothing gets the index page, so client-side routes still
 * load. add_script_nonces is a separate text pass over HTML. The functions change no shared state,
 * and each request decompresses its asset anew.
 */
#include "app_context/assets.h"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>

namespace parlanto::app_context {
namespace {

// Limits the decompressed size to 64 MiB (67,108,864 bytes); the compressed size is not checked
// against it.
constexpr std::size_t kMaxAssetBytes = 64u << 20;

// The match is exact and case-sensitive. The result points into the table, so it lives no longer
// than the table does.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view path) {
    auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    return it == table.end() ? nullptr : &*it;
}

Result<ServedAsset> serve(const EmbeddedAsset& a) {
    auto bytes = brotli_decompress({a.data, a.size});
    if (!bytes) return err("asset " + std::string(a.path) + ": " + bytes.error());
    return ServedAsset{std::string(a.path), mime_type_for(a.path), std::move(*bytes)};
}

}  // namespace

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
    // The smart pointer destroys the decoder on every return below, errors included.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!st) return err("brotli decoder unavailable");
    std::string out;
    std::size_t avail_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    unsigned char buf[64 * 1024];
    for (;;) {
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        // The decoder advances next_in and lowers avail_in itself, so both live outside the loop,
        // while the output buffer starts empty each round.
        auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
        // Checked after every chunk of at most 64 KiB, so a small input that expands hugely is
        // stopped early.
        if (out.size() > kMaxAssetBytes) return err("asset too large");
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in != 0) return err("trailing bytes after brotli stream");
            return out;
        }
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The whole input was supplied at the start, so a request for more means the stream is cut
        // short.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err("truncated brotli stream");
        return err(std::string("brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get())));
    }
}

std::string mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    // Only the text after the last dot counts: "app.min.js" gives "js". Without a dot the
    // extension is empty and falls through to the octet-stream default.
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},       {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},         {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},      {"ico", "image/x-icon"},      {"json", "application/json"},
        {"woff", "font/woff"},       {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
        {"map", "application/json"}, {"wav", "audio/wav"},         {"mp3", "audio/mpeg"},
    };
    for (auto [e, t] : kTypes)
        if (e == ext) return std::string(t);
    return "application/octet-stream";
}

Result<ServedAsset> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path) {
    std::string_view p = request_path;
    if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    std::string path(p);
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    // "docs/?x=1" has become "/docs" here, so the keys tried are "/docs", "/docs.html" and
    // "/docs/index.html". A match that fails to decompress returns its error and does not try the
    // next key.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html"}) {
        if (const auto* a = find(table, candidate)) return serve(*a);
    }
    spdlog::debug("Asset `{}` not found; fallback to index.html", path);
    if (const auto* a = find(table, "/index.html")) return serve(*a);
    return err("asset " + path + " not found");
}

Result<ServedAsset> resolve_asset(std::string_view request_path) {
    return resolve_asset(embedded_assets(), request_path);
}

std::string add_script_nonces(std::string_view html, std::string_view nonce) {
    std::string out;
    out.reserve(html.size() + 64);
    std::size_t pos = 0;
    for (;;) {
        auto at = html.find("<script", pos);
        if (at == std::string_view::npos) break;
        auto end = at + 7;
        out.append(html.substr(pos, end - pos));
        // The character after the name must end it, so "<scripted>" stays unchanged. The search is
        // case-sensitive, and "</script>" never matches because of its slash.
        if (end < html.size() && (html[end] == ' ' || html[end] == '>' || html[end] == '\n' || html[end] == '\t')) {
            out += " nonce=\"";
            out += nonce;
            out += '"';
        }
        pos = end;
    }
    out.append(html.substr(pos));
    return out;
}

}  // namespace parlanto::app_context
