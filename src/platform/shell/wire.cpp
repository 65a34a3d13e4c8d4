/*
 * Turns lines of JSON and launch arguments from other processes into typed values. The functions
 * keep no state between calls; input that does not fit comes back as an empty optional, false, or
 * a request marked Refused or Ignored. A launch's arguments go through deep_links_in, which
 * applies is_deep_link to each one after the first.
 */
#include "platform/shell/wire.h"

#include <algorithm>

namespace parlanto::platform::shell {

std::optional<SecondLaunch> parse_second_launch(std::string_view line) {
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so ends in the nullopt below.
    Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object()) return std::nullopt;
    auto args = msg.find("args");
    if (args == msg.end() || !args->is_array()) return std::nullopt;
    SecondLaunch out;
    for (auto& a : *args)
        if (a.is_string()) out.args.push_back(a.get<std::string>());
    if (auto cwd = msg.find("cwd"); cwd != msg.end() && cwd->is_string()) out.cwd = cwd->get<std::string>();
    return out;
}

bool is_deep_link(std::string_view arg, const std::vector<std::string>& schemes) {
    if (arg.size() > 8192) return false;
    if (std::any_of(arg.begin(), arg.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
    auto colon = arg.find(':');
    if (colon == std::string_view::npos) return false;
    // Only the argument's scheme is lowered, so an entry in `schemes` has to be lower case to
    // match.
    std::string scheme(arg.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    // A bare "app:" has its colon at 3 and size 4, and 4 > 4 fails; "app:x" passes.
    return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end() && arg.size() > colon + 1;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (is_deep_link(args[i], schemes)) out.push_back(args[i]);
    return out;
}

HeadlessRequest parse_headless_request(std::string_view line) {
    HeadlessRequest r;
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
        r.kind = HeadlessRequest::Kind::Refused;
        r.error = "invalid request: not a JSON object";
        return r;
    }
    // Looked at before "cmd", so a line holding both is a dialog answer.
    if (auto answer = msg.find("dialog_answer"); answer != msg.end()) {
        if (!answer->is_string()) return r;  // Ignored
        r.kind = HeadlessRequest::Kind::DialogAnswer;
        r.dialog = answer->get<std::string>();
        if (auto v = msg.find("value"); v != msg.end()) r.value = std::move(*v);
        return r;
    }
    if (auto id = msg.find("id"); id != msg.end()) r.id = *id;
    auto text = [&](const char* key) -> const Json* {
        auto it = msg.find(key);
        return it != msg.end() && it->is_string() ? &*it : nullptr;
    };
    const Json* cmd = text("cmd");
    const Json* window = text("window");
    // Set ahead of the checks: an empty error is what lets the line become a Call. The id is
    // already stored, so a refusal carries it too.
    r.kind = HeadlessRequest::Kind::Refused;
    if (!cmd)
        r.error = "invalid request: missing \"cmd\"";
    else if (!window)
        r.error = "invalid request: missing \"window\"";
    if (!r.error.empty()) return r;
    r.kind = HeadlessRequest::Kind::Call;
    r.command = cmd->get<std::string>();
    r.window = window->get<std::string>();
    auto args = msg.find("args");
    r.args = args != msg.end() ? std::move(*args) : Json::object();
    return r;
}

}  // namespace parlanto::platform::shell
