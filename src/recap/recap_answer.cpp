/*
 * Reads a language model's recap answer into raw items, builds the checked recap from them and
 * writes it out as JSON. Ids, confidence, the confirmation mark and the drift count are read
 * leniently, as numbers, booleans or strings, while an error noted by the record reader rejects
 * the whole answer. Building ties each item to the parsed segments through an index of pointers
 * into the bundle, drops unknown ids and records quality flags. The statistics are counted from
 * the finished items, so the sections have to be filled first.
 */
#include "recap/recap_answer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/person_texts.h"
#include "support/json_strict.h"
#include "text/unicode.h"

namespace parlanto::recap {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Used when an item gives no confidence or one that cannot be read.
constexpr float kDefaultConfidence = 0.65f;
// Ceiling for an item left without a valid segment id.
constexpr float kNoEvidenceCap = 0.55f;
// An item with evidence is flagged when its confidence is below this; exactly 0.6 is not flagged.
constexpr float kLowConfidence = 0.6f;

const std::vector<std::string> kItemFields = {"source",
                                              "target",
                                              "owner",
                                              "due_date",
                                              "value",
                                              "term",
                                              "observed_variants",
                                              "evidence_segment_ids",
                                              "confidence",
                                              "needs_confirmation",
                                              "term_drift_count"};
const std::vector<std::string> kRecapFields = {"decisions", "action_items", "numbers",
                                               "dates",     "commitments",  "unconfirmed_terms"};

// Trimming comes before counting, so surrounding white space does not use up the limit. The limit
// is in characters and is converted to a byte length, because `substr` counts bytes and could
// otherwise split a UTF-8 sequence.
std::string trim_cut(std::string_view s, std::size_t chars) {
    std::string_view t = text::trim(s);
    return std::string(t.substr(0, text::byte_len_of_chars(t, chars)));
}

// Absent and blank texts both come back as no value, so a value that is present is never empty.
std::optional<std::string> trim_cut_opt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string t = trim_cut(*s, kItemTextChars);
    if (t.empty()) return std::nullopt;
    return t;
}

// A lenient field: absent or not convertible leaves the default.
template <class T, class F>
void lenient(json::RecordReader& r, std::string_view name, T& out, F convert) {
    // After an earlier failure nothing more is read; the reader keeps that error until `finish`.
    if (!r.ok()) return;
    if (const Json* x = r.field(name, false)) out = convert(*x);
}

// A reader error surfaces at `finish` and rejects the item. The four lenient fields cannot cause
// that by their value: their converters return an empty optional or list for what they cannot
// read.
Result<RawRecapItem> read_item(const Json& v) {
    RawRecapItem item;
    json::RecordReader r(v, "RawRecapItem", kItemFields, json::Unknown::Ignore);
    r.with_default("source", item.source, json::as_string);
    r.with_default("target", item.target, json::as_string);
    for (auto [name, field] : {std::pair{"owner", &item.owner}, std::pair{"due_date", &item.due_date},
                               std::pair{"value", &item.value}, std::pair{"term", &item.term}})
        r.optional(name, *field, json::as_string);
    r.with_default("observed_variants", item.observed_variants, json::as_string_list);
    lenient(r, "evidence_segment_ids", item.evidence_segment_ids, deserialize_usize_vec);
    lenient(r, "confidence", item.confidence, deserialize_option_f32);
    lenient(r, "needs_confirmation", item.needs_confirmation, value_to_bool);
    lenient(r, "term_drift_count", item.term_drift_count, value_to_usize);
    if (auto st = r.finish(); !st) return err(st.error());
    return item;
}

// One unreadable item fails the whole list and with it the answer; the items before it are
// discarded.
Result<std::vector<RawRecapItem>> read_items(const Json& v) {
    if (!v.is_array()) return err(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
    std::vector<RawRecapItem> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto item = read_item(e);
        if (!item) return err(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

Result<RawMeetingRecap> read_recap(const Json& v) {
    RawMeetingRecap recap;
    json::RecordReader r(v, "RawMeetingRecap", kRecapFields, json::Unknown::Ignore);
    for (auto [name, list] :
         {std::pair{"decisions", &recap.decisions}, std::pair{"action_items", &recap.action_items},
          std::pair{"numbers", &recap.numbers}, std::pair{"dates", &recap.dates},
          std::pair{"commitments", &recap.commitments}, std::pair{"unconfirmed_terms", &recap.unconfirmed_terms}})
        r.with_default(name, *list, read_items);
    if (auto st = r.finish(); !st) return err(st.error());
    return recap;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return text::ascii_iequal(a, b); }

// A decimal floating-point text: optional sign, then "inf", "infinity" or
// "nan" in any case, or digits with an optional fraction and exponent.
std::optional<float> parse_decimal_f32(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // These spellings are valid input here. `build_item` later clamps the infinities to 0 or 1 and
    // treats NaN separately.
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (iequals_ascii(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

    // The grammar is checked by hand before any conversion. Digits on both sides of the point are
    // counted together, so "5." and ".5" pass while "." and "e3" do not.
    std::size_t i = 0, digits = 0;
    while (i < body.size() && text::is_ascii_digit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && text::is_ascii_digit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    bool negative_exponent = false;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < body.size() && text::is_ascii_digit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        // An exponent mark needs digits after it: "1e" is refused here, where `from_chars` alone
        // would read the "1" and stop.
        if (exp_digits == 0) return std::nullopt;
    }
    // Leftover characters refuse the text, so "80%" is not read as 80.
    if (i != body.size()) return std::nullopt;

    float f = 0;
    // `from_chars` takes no leading plus, so the sign was removed above and is put back on the
    // result.
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), f);
    if (ec == std::errc() && p == body.data() + body.size()) return negative ? -f : f;
    if (ec != std::errc::result_out_of_range) return std::nullopt;
    // Beyond the float range: the double's value rounds to infinity or to a
    // tiny value; beyond the double's too, the exponent's sign decides.
    double d = 0;
    // "1e39" is too large for a float but not for a double, so it takes the cast. "1e400" and
    // "1e-400" exceed both and end as infinity and 0.
    auto [q, ec2] = std::from_chars(body.data(), body.data() + body.size(), d);
    if (ec2 == std::errc() && q == body.data() + body.size())
        f = static_cast<float>(d);
    else
        f = negative_exponent ? 0.0f : std::numeric_limits<float>::infinity();
    return negative ? -f : f;
}

void add_flag(RecapItem& item, std::string kind, std::optional<std::uint64_t> count = std::nullopt) {
    item.quality_flags.push_back({std::move(kind), count});
}

bool has_flag(const RecapItem& item, std::string_view kind) {
    return std::any_of(item.quality_flags.begin(), item.quality_flags.end(),
                       [&](const RecapQualityFlag& f) { return f.kind == kind; });
}

OJson opt_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

OJson items_json(const std::vector<RecapItem>& items) {
    OJson a = OJson::array();
    for (const auto& i : items) a.push_back(to_json(i));
    return a;
}

}  // namespace

// ---- Reading ----

Result<RawMeetingRecap> parse_llm_recap_json(std::string_view answer) {
    std::string_view t = text::trim(answer);
    std::string_view chosen;
    // A text that starts and ends with braces is taken whole; otherwise the span from the first
    // "{" to the last "}" is cut out, which drops prose or a code fence around the object.
    // `Result: {"dates":[]} done` leaves `{"dates":[]}`. Braces are not paired, so two objects
    // with words between them reach the strict parser as one piece.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
        chosen = t;
    } else {
        auto open = t.find('{');
        auto close = t.rfind('}');
        // The order check covers a text such as "} {", whose only closing brace comes before the
        // opening one.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open)
            return err(kNoJsonObject);
        chosen = t.substr(open, close - open + 1);
    }
    auto failed = [](const std::string& why) { return err(commands::person_error("RECAP_PARSE_FAILED", why)); };
    auto doc = json::parse_strict(chosen);
    if (!doc) return failed(doc.error());
    auto recap = read_recap(*doc);
    if (!recap) return failed(recap.error());
    return recap;
}

// Accepts non-negative integers and their text form. A JSON float gives nothing, even 3.0, since
// no rounding is done.
std::optional<std::uint64_t> value_to_usize(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto x = v.get<std::int64_t>();
        if (x >= 0) return static_cast<std::uint64_t>(x);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = text::trim(v.get_ref<const std::string&>());
    // `from_chars` refuses a plus sign, so one is removed: " +7 " gives 7. "-7", "++7" and "7a"
    // give nothing, as does a number beyond 64 bits.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

// The words count in any case and with white space around them. "1" and "0" are understood only as
// strings; the JSON numbers 1 and 0 give no value.
std::optional<bool> value_to_bool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (!v.is_string()) return std::nullopt;
    const std::string s = text::ascii_lower(text::trim(v.get_ref<const std::string&>()));
    if (s == "true" || s == "yes" || s == "1") return true;
    if (s == "false" || s == "no" || s == "0") return false;
    return std::nullopt;
}

// A single value is treated as a list of one, and unreadable elements are skipped without failing
// the rest: [1, "2", null, -3] gives 1 and 2, and "5" alone gives 5.
std::vector<std::uint64_t> deserialize_usize_vec(const Json& v) {
    std::vector<std::uint64_t> out;
    if (v.is_null()) return out;
    if (v.is_array()) {
        for (const auto& e : v)
            if (auto n = value_to_usize(e)) out.push_back(*n);
        return out;
    }
    if (auto n = value_to_usize(v)) out.push_back(*n);
    return out;
}

// A percentage is not scaled: 80 stays 80 here and is clamped to 1 in `build_item`.
std::optional<float> deserialize_option_f32(const Json& v) {
    if (v.is_number()) return static_cast<float>(v.get<double>());
    if (v.is_string()) return parse_decimal_f32(text::trim(v.get_ref<const std::string&>()));
    return std::nullopt;
}

// ---- Building ----

std::vector<std::string> unique_non_empty(const std::vector<std::string>& variants) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& v : variants) {
        std::string t = trim_cut(v, kItemTextChars);
        if (t.empty()) continue;
        // Compared in lower case, but the first spelling is the one kept: "API", " api " and "Api"
        // leave "API". The comparison follows the cut, so variants that differ only beyond the
        // length limit count as one.
        if (!seen.insert(text::unicode_lower(t)).second) continue;
        out.push_back(std::move(t));
    }
    return out;
}

// Keeps the first occurrence of each id that the index knows, in the order given. With segments 1
// to 3, the ids 3, 9, 3, 1 become 3, 1.
std::vector<std::uint64_t> valid_evidence_ids(const std::vector<std::uint64_t>& ids, const SegmentIndex& index) {
    std::vector<std::uint64_t> out;
    std::unordered_set<std::uint64_t> kept;
    for (auto id : ids)
        if (index.contains(id) && kept.insert(id).second) out.push_back(id);
    return out;
}

std::optional<RecapItem> build_item(const RawRecapItem& raw, std::string_view category, std::size_t number,
                                    const SegmentIndex& index) {
    RecapItem item;
    item.source = trim_cut(raw.source, kItemTextChars);
    item.target = trim_cut(raw.target, kItemTextChars);
    // Source, target or term is enough to keep an item. One that has only an owner, a date, a
    // value or evidence ids is dropped.
    if (item.source.empty() && item.target.empty() && (!raw.term || text::trim(*raw.term).empty())) return std::nullopt;

    item.evidence_segment_ids = valid_evidence_ids(raw.evidence_segment_ids, index);
    item.evidence.reserve(item.evidence_segment_ids.size());
    for (auto id : item.evidence_segment_ids) {
        // `valid_evidence_ids` has already removed unknown ids, so `at` finds each one. The fields
        // are copied into the item, which therefore does not depend on the bundle's lifetime.
        const ParsedTranscriptSegment& s = *index.at(id);
        item.evidence.push_back({s.id, s.direction, s.time, s.original, s.translated});
    }

    // NaN passes the clamp unchanged: it stays with evidence and is capped
    // to 0.55 without.
    float c = raw.confidence.value_or(kDefaultConfidence);
    if (c < 0.0f)
        c = 0.0f;
    else if (c > 1.0f)
        c = 1.0f;
    const bool evidenced = !item.evidence_segment_ids.empty();
    // A confidence of 0.9 stays 0.9 with evidence and becomes 0.55 without. NaN needs its own test
    // because `std::min` with NaN as its first argument returns the NaN.
    item.confidence = evidenced ? c : (std::isnan(c) ? kNoEvidenceCap : std::min(c, kNoEvidenceCap));

    if (evidenced) {
        add_flag(item, "evidence_sufficient", item.evidence_segment_ids.size());
        // Judged only where there is evidence: the 0.55 cap would put every other item below 0.6.
        // NaN fails the comparison and gets no flag.
        if (c < kLowConfidence) add_flag(item, "low_confidence");
    } else {
        add_flag(item, "no_locatable_evidence");
    }
    // An empty optional and false both compare unequal to true, so an unreadable mark adds no
    // flag.
    if (raw.needs_confirmation == true || category == "unconfirmed_term") add_flag(item, "needs_confirmation_scope");

    item.observed_variants = unique_non_empty(raw.observed_variants);
    // A stated count wins, even 0. Otherwise the distinct variants beyond the first are counted:
    // three give 2, one gives 0. The empty list is handled apart because the unsigned `size() - 1`
    // would wrap round to a huge number.
    const std::uint64_t drift = raw.term_drift_count
                                    ? *raw.term_drift_count
                                    : (item.observed_variants.empty() ? 0 : item.observed_variants.size() - 1);
    if (drift > 0) add_flag(item, "term_drift", drift);

    item.id = fmt::format("{}-{}", category, number);
    item.category = std::string(category);
    item.owner = trim_cut_opt(raw.owner);
    item.due_date = trim_cut_opt(raw.due_date);
    item.value = trim_cut_opt(raw.value);
    item.term = trim_cut_opt(raw.term);
    return item;
}

std::vector<RecapItem> build_items(const std::vector<RawRecapItem>& raw, std::string_view category,
                                   const SegmentIndex& index) {
    std::vector<RecapItem> out;
    // The number is the position in the raw list, not in the result, so a dropped item leaves a
    // gap: if the second of three decisions is dropped, the ids are "decision-1" and "decision-3".
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (auto item = build_item(raw[i], category, i + 1, index)) out.push_back(std::move(*item));
    return out;
}

MeetingRecap build_meeting_recap(const ParsedTranscriptBundle& bundle, const RawMeetingRecap& raw) {
    // Holds pointers into `bundle.segments`, which must stay unchanged until the last
    // `build_items` call is done. Should an id occur twice, `emplace` keeps the first segment.
    SegmentIndex index;
    index.reserve(bundle.segments.size());
    for (const auto& s : bundle.segments) index.emplace(s.id, &s);

    MeetingRecap recap;
    for (const auto& s : bundle.sessions)
        recap.source_sessions.push_back({s.file_name, s.created_at, s.source_lang, s.target_lang, s.segment_count});
    auto& sec = recap.sections;
    sec.decisions = build_items(raw.decisions, "decision", index);
    sec.action_items = build_items(raw.action_items, "action_item", index);
    sec.numbers = build_items(raw.numbers, "number", index);
    sec.dates = build_items(raw.dates, "date", index);
    sec.commitments = build_items(raw.commitments, "commitment", index);
    sec.unconfirmed_terms = build_items(raw.unconfirmed_terms, "unconfirmed_term", index);
    // All parsed segments are handed back, cited or not.
    recap.evidence_segments = bundle.segments;

    auto& st = recap.stats;
    st.selected_session_count = bundle.sessions.size();
    st.evidence_segment_count = bundle.segments.size();
    st.decision_count = sec.decisions.size();
    st.action_item_count = sec.action_items.size();
    st.number_count = sec.numbers.size();
    st.date_count = sec.dates.size();
    st.commitment_count = sec.commitments.size();
    st.unconfirmed_term_count = sec.unconfirmed_terms.size();
    // Counts items, not the numbers inside their flags: an item whose "term_drift" flag has a
    // count of 4 adds 1 to `term_drift_count`.
    for (const auto* list :
         {&sec.decisions, &sec.action_items, &sec.numbers, &sec.dates, &sec.commitments, &sec.unconfirmed_terms}) {
        for (const auto& item : *list) {
            st.low_confidence_count += has_flag(item, "low_confidence");
            st.needs_confirmation_count += has_flag(item, "needs_confirmation_scope");
            st.term_drift_count += has_flag(item, "term_drift");
        }
    }
    return recap;
}

// ---- JSON ----

OJson confidence_json(float confidence) {
    // JSON has no NaN or infinity. NaN can arrive here from an item with evidence, where the clamp
    // lets it through.
    if (!std::isfinite(confidence)) return nullptr;
    char buf[64];
    // Going through the shortest text keeps the digits short: 0.65f widened directly would print
    // as 0.6499999761581421, while its text "0.65" read as a double prints as 0.65. The buffer is
    // ample for any float in this form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, confidence);
    double shortest = 0;
    std::from_chars(buf, end, shortest);
    (void)ec;
    // At most nine significant digits: the double prints back the same digits.
    return shortest;
}

OJson to_json(const RecapEvidence& e) {
    // `ordered_json` keeps keys in the order they are first assigned, so the order of these
    // statements is the order in the output. The same holds for the objects below.
    OJson j = OJson::object();
    j["segment_id"] = e.segment_id;
    j["direction"] = e.direction;
    // A missing time is written as null, so the key is present either way.
    j["time"] = opt_text(e.time);
    j["original"] = e.original;
    j["translated"] = e.translated;
    return j;
}

OJson to_json(const RecapQualityFlag& f) {
    OJson j = OJson::object();
    j["kind"] = f.kind;
    // Null for flags raised without a number, such as "low_confidence"; it does not mean zero.
    j["count"] = f.count ? OJson(*f.count) : OJson(nullptr);
    return j;
}

OJson to_json(const RecapItem& i) {
    OJson j = OJson::object();
    j["id"] = i.id;
    j["category"] = i.category;
    j["source"] = i.source;
    j["target"] = i.target;
    j["owner"] = opt_text(i.owner);
    j["due_date"] = opt_text(i.due_date);
    j["value"] = opt_text(i.value);
    j["term"] = opt_text(i.term);
    j["observed_variants"] = i.observed_variants;
    j["evidence_segment_ids"] = i.evidence_segment_ids;
    OJson ev = OJson::array();
    for (const auto& e : i.evidence) ev.push_back(to_json(e));
    j["evidence"] = std::move(ev);
    j["confidence"] = confidence_json(i.confidence);
    OJson flags = OJson::array();
    for (const auto& f : i.quality_flags) flags.push_back(to_json(f));
    j["quality_flags"] = std::move(flags);
    return j;
}

// The keys are plural while the items inside carry the singular category given by
// `build_meeting_recap`: "decisions" holds items of category "decision".
OJson to_json(const MeetingRecapSections& s) {
    OJson j = OJson::object();
    j["decisions"] = items_json(s.decisions);
    j["action_items"] = items_json(s.action_items);
    j["numbers"] = items_json(s.numbers);
    j["dates"] = items_json(s.dates);
    j["commitments"] = items_json(s.commitments);
    j["unconfirmed_terms"] = items_json(s.unconfirmed_terms);
    return j;
}

// The first two counts describe the parsed bundle, the next six the length of each section, and
// the last three how many items carry a given flag.
OJson to_json(const MeetingRecapStats& s) {
    OJson j = OJson::object();
    j["selected_session_count"] = s.selected_session_count;
    j["evidence_segment_count"] = s.evidence_segment_count;
    j["decision_count"] = s.decision_count;
    j["action_item_count"] = s.action_item_count;
    j["number_count"] = s.number_count;
    j["date_count"] = s.date_count;
    j["commitment_count"] = s.commitment_count;
    j["unconfirmed_term_count"] = s.unconfirmed_term_count;
    j["low_confidence_count"] = s.low_confidence_count;
    j["needs_confirmation_count"] = s.needs_confirmation_count;
    j["term_drift_count"] = s.term_drift_count;
    return j;
}

OJson to_json(const MeetingRecap& r) {
    OJson j = OJson::object();
    OJson sessions = OJson::array();
    for (const auto& s : r.source_sessions) sessions.push_back(s.to_json());
    j["source_sessions"] = std::move(sessions);
    OJson segments = OJson::array();
    for (const auto& s : r.evidence_segments) segments.push_back(recap::to_json(s));
    // Every id in an item's "evidence_segment_ids" can be found in this list, since both come from
    // the same bundle.
    j["evidence_segments"] = std::move(segments);
    j["sections"] = to_json(r.sections);
    j["stats"] = to_json(r.stats);
    return j;
}

}  // namespace parlanto::recap
