#pragma once
// The embedded asset table: the web UI's build output, Brotli-compressed at
// build time and keyed by absolute path ("/index.html", "/assets/...").
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace parlanto::app_context {

struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* data;  // Brotli stream
    std::size_t size;
};

// The table compiled into this executable.
std::span<const EmbeddedAsset> embedded_assets();
// "ui" when built from the UI's build output, "placeholder" otherwise.
std::string_view embedded_assets_origin();
// The small stand-in pages (one page that shows its window and asks for the
// system locale), always compiled in.
std::span<const EmbeddedAsset> placeholder_assets();
std::string_view placeholder_assets_origin();

struct ServedAsset {
    std::string path;  // the table key that answered
    std::string mime;
    std::string bytes;  // decompressed
};

// Resolves a request path with the lookup order of the shell: the path; the
// path + ".html"; the path + "/index.html"; "/index.html". The query and
// fragment are ignored; an empty path or "/" means "/index.html". Fails only
// when the table has no "/index.html" or an entry does not decompress.
Result<ServedAsset> resolve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path);
Result<ServedAsset> resolve_asset(std::string_view request_path);

std::string mime_type_for(std::string_view path);

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// Adds nonce="..." to every <script tag of an HTML page.
std::string add_script_nonces(std::string_view html, std::string_view nonce);

}  // namespace parlanto::app_context
