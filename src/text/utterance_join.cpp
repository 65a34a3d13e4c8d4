/*
 * Chooses the separator between two texts in append_join and appends with a space in push_onto.
 */
#include "text/utterance_join.h"

#include "text/unicode.h"

namespace parlanto::text {

void UtteranceJoin::push_onto(std::string& buffer, std::string_view text) const {
    buffer.push_back(' ');
    buffer.append(text);
}

UtteranceJoin append_join(std::string_view buffer, std::string_view text) {
    if ((!buffer.empty() && buffer.back() == ' ') || (!text.empty() && text.front() == ' ')) return {0, false};
    // The emptiness tests come first because last_char and first_char have no value for empty
    // text.
    if (!buffer.empty() && !text.empty() && is_joining_class(*last_char(buffer)) && is_joining_class(*first_char(text)))
        return {0, false};
    return {0, true};
}

}  // namespace parlanto::text
