#pragma once
// How a recognised utterance joins the text before it: with one space, or
// none where the two meet in a script written without spaces (or a space is
// already there). The accumulator and the reading captions join alike.
#include <cstddef>
#include <string>
#include <string_view>

namespace parlanto::text {

struct UtteranceJoin {
    std::size_t skip_bytes = 0;  // leading bytes of the utterance already at the end of the buffer
    bool separator = false;      // one space between buffer and utterance

    // Appends one space, then the utterance text.
    void push_onto(std::string& buffer, std::string_view text) const;
    bool operator==(const UtteranceJoin&) const = default;
};

UtteranceJoin append_join(std::string_view buffer, std::string_view text);

}  // namespace parlanto::text
