#pragma once
// Lines other processes hand the shell, read without trusting them: a second
// launch's message on the single-instance socket, a request on the headless
// socket, and the deep links among a launch's arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/invoke.h"

namespace parlanto::platform::shell {

// {"args": [text, ...], "cwd": text}: entries of "args" that are not text
// are skipped, a "cwd" that is not text reads as empty. Nothing for any
// other line.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};
std::optional<SecondLaunch> parse_second_launch(std::string_view line);

// "scheme:rest" with a listed scheme (compared without ASCII case), a
// non-empty rest, at most 8192 bytes and no control character.
bool is_deep_link(std::string_view arg, const std::vector<std::string>& schemes);
// The deep links among `args` after the program name, in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// One line of the headless socket: a command call for a window, an answer
// to an open dialog, a line that gets an error answer, or one that is
// dropped without an answer (a dialog answer whose id is not text).
struct HeadlessRequest {
    enum class Kind { Call, DialogAnswer, Refused, Ignored };
    Kind kind = Kind::Ignored;
    Json id;            // the request's "id" (null when absent); Call and Refused
    std::string error;  // Refused: the answer's text
    std::string window, command;
    Json args;           // Call: "args", an empty object when absent
    std::string dialog;  // DialogAnswer: the dialog's id
    Json value;          // DialogAnswer: "value", null when absent
};
HeadlessRequest parse_headless_request(std::string_view line);

}  // namespace parlanto::platform::shell
