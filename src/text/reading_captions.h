#pragma once
// Reading captions of the listen view: the recognised source text cut into
// short captions with stable ids and growing revisions. The cut rule is also
// the sentence boundary of the listen accumulator (confirmed_prefix).
//
// ReadingCaptions is plain data; its owner keeps it behind one mutex shared by
// the caption task and the final-translation side.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace parlanto::text {

struct Caption {
    std::string id;
    std::string original;
    std::uint64_t revision = 1;
    std::uint64_t requested_revision = 0;  // not written
    bool operator==(const Caption&) const = default;
};

// {"id":..,"original":..,"revision":..} in that order.
nlohmann::ordered_json to_json(const Caption& caption);
nlohmann::ordered_json to_json(std::span<const Caption> captions);

namespace reading_captions {

// Process-wide first number of caption ids; the first instance gets 1.
extern std::atomic<std::uint64_t> NEXT_SESSION;

bool is_cjk(char32_t cp);
std::size_t reading_units(std::string_view text);
// `text` ends with "."; true when its last word is an abbreviation.
bool abbreviation(std::string_view text);

// The "source=" terms of a context text's lines and fields.
std::vector<std::string> terms_of(const std::optional<std::string>& context);
std::vector<std::string> terms_of(std::string_view context);

bool crosses_term(std::string_view text, std::size_t offset, std::span<const std::string> terms);

// Byte offset just after the first place a caption may end.
std::optional<std::size_t> boundary(std::string_view text, std::span<const std::string> terms, bool hold);
std::optional<std::size_t> confirmed_prefix(std::string_view text, const std::optional<std::string>& context);
std::vector<std::string> split(std::string_view text, const std::optional<std::string>& context, bool hold);

// The context plus one "source=<word>" line per recognised word of at least
// two characters with a CJK character in it.
std::optional<std::string> context_with_words(const std::optional<std::string>& context,
                                              std::span<const std::string_view> words);

// Any list of recognised word timings (anything with a `word` text member).
template <class Range>
requires requires(const Range& r) { std::string_view(r.begin()->word); }
std::optional<std::string> context_with_words(const std::optional<std::string>& context, const Range& words) {
    std::vector<std::string_view> plain;
    for (const auto& w : words) plain.emplace_back(w.word);
    return context_with_words(context, std::span<const std::string_view>(plain));
}

}  // namespace reading_captions

class ReadingCaptions {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadingCaptions(Clock::time_point now = Clock::now());

    // The new open captions for a preview text.
    std::vector<Caption> update(std::string_view text, const std::optional<std::string>& context,
                                Clock::time_point now = Clock::now());
    // Final sentences: the captions committed by this call (also kept as pending).
    std::vector<Caption> commit(std::span<const std::string> finals, const std::optional<std::string>& context);
    // Removes the first pending caption equal to `caption` (id, revision, text).
    bool complete(const Caption& caption);
    // Open captions whose revision was not handed out yet.
    std::vector<Caption> request();

    // Stops the instance and takes pending followed by open captions.
    std::vector<Caption> finish_and_take();

    const std::vector<Caption>& captions() const { return captions_; }
    const std::vector<Caption>& pending() const { return pending_; }
    const std::optional<std::string>& context() const { return context_; }
    void set_context(std::optional<std::string> context) { context_ = std::move(context); }
    // Drops the open captions; committed (pending) ones stay.
    void clear_captions() { captions_.clear(); }
    std::uint64_t session() const { return session_; }
    bool finished() const { return finished_; }

private:
    Caption new_caption(std::string original);
    // The terms of `context`, parsed again only when the context changes.
    const std::vector<std::string>& terms_for(const std::optional<std::string>& context);

    std::vector<Caption> captions_;
    std::vector<Caption> pending_;
    std::optional<std::string> context_;
    Clock::time_point changed_at_;
    std::uint64_t session_;
    std::uint64_t counter_ = 0;
    bool finished_ = false;
    std::optional<std::string> terms_context_;
    std::vector<std::string> terms_;
};

}  // namespace parlanto::text
