// A second launch's message on the single-instance socket, and the deep
// links among launch arguments. The input is tried whole as the message
// line, and split at NUL bytes as an argument list. Every link found is one
// of the arguments, names a listed scheme, has a rest, is at most 8192 bytes
// and holds no control character.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/wire.h"

namespace shell = parlanto::platform::shell;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_links(const std::vector<std::string>& args) {
    static const std::vector<std::string> schemes = {"parlanto", "parlanto-dev"};
    const auto links = shell::deep_links_in(args, schemes);
    check(links.size() < std::max<std::size_t>(args.size(), 1));
    for (const auto& link : links) {
        check(std::find(args.begin() + 1, args.end(), link) != args.end());
        check(link.size() <= 8192);
        check(std::none_of(link.begin(), link.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }));
        const auto colon = link.find(':');
        check(colon != std::string::npos && colon + 1 < link.size());
        std::string scheme = link.substr(0, colon);
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        check(std::find(schemes.begin(), schemes.end(), scheme) != schemes.end());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto launch = shell::parse_second_launch(input)) check_links(launch->args);

    std::vector<std::string> args;
    std::size_t start = 0;
    for (;;) {
        const auto nul = input.find('\0', start);
        args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    check_links(args);
    return 0;
}
