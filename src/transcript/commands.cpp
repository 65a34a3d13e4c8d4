/*
 * Connects command names to the transcript functions. A handler takes its arguments from the Call,
 * runs one function and returns its result as JSON or passes its error on. The retention and
 * library handlers share the registered TranscriptConfig, the two consent handlers ask for the
 * data directory instead, and the export works from its arguments alone.
 */
#include "transcript/commands.h"

#include "transcript/export.h"
#include "transcript/library.h"
#include "transcript/storage.h"

namespace parlanto::transcript {

namespace {

using commands::Call;
using commands::Json;
using commands::OrderedJson;

// A success has no value to give, so the reply is JSON null.
Result<OrderedJson> done(const Status& st) {
    if (!st) return err(st.error());
    return nullptr;
}

// The dereference relies on the TranscriptConfig state being present; bind_transcript_commands
// registers the type for it.
const TranscriptConfig& config_of(Call& c) { return *c.state<TranscriptConfig>(); }

Result<OrderedJson> export_transcript(Call& c) {
    // Read once, as the arguments were taken.
    const auto& segments = c.records<SegmentPair>("segments");
    // When the call has no options, the struct's own defaults stay in force.
    TranscriptExportOptions options;
    if (const auto* o = c.opt_record<TranscriptExportOptions>("options")) options = *o;
    ExportRequest request;
    request.path = c.text("path");
    request.format = c.text("format");
    request.header_lang = c.text("headerLang");
    request.source_lang = c.text("sourceLang");
    request.target_lang = c.text("targetLang");
    // When this is absent, make_export_header falls back to "manual_export".
    request.meeting_source = c.opt_text("meetingSource");
    return done(export_selected_segments_to_path(segments, request, options));
}

}  // namespace

void bind_transcript_commands(commands::Dispatcher& d, AppDataDir app_data_dir) {
    d.register_state<TranscriptConfig>("TranscriptConfig");
    d.register_record<SegmentPair>("SegmentPair", parse_segment_pair);
    d.register_record<TranscriptExportOptions>("TranscriptExportOptions", parse_export_options);

    // app_data_dir is captured by copy, since the handler runs after this function has returned
    // and its parameter is gone.
    d.bind_sync("check_consent", [app_data_dir](Call&) -> Result<OrderedJson> {
        auto given = check_consent(app_data_dir());
        if (!given) return err(given.error());
        return *given;
    });
    d.bind_sync("give_consent",
                [app_data_dir](Call&) -> Result<OrderedJson> { return done(give_consent(app_data_dir())); });

    d.bind_sync("get_transcript_retention_days", [](Call& c) -> Result<OrderedJson> {
        auto days = get_retention_days(config_of(c));
        if (!days) return err(days.error());
        return *days;
    });
    d.bind_sync("set_transcript_retention_days", [](Call& c) -> Result<OrderedJson> {
        const auto days = c.u64("days");  // the argument reader has checked the u32 range
        return done(set_retention_days(config_of(c), static_cast<std::uint32_t>(days)));
    });

    d.bind_sync_file("get_transcript_sessions", [](Call& c) -> Result<OrderedJson> {
        auto sessions = list_sessions(config_of(c));
        if (!sessions) return err(sessions.error());
        // Created as an array so that an empty library is returned as [] and not as null.
        OrderedJson list = OrderedJson::array();
        for (const auto& s : *sessions) list.push_back(s.to_json());
        return list;
    });
    d.bind_sync("open_transcript_dir", [](Call& c) { return done(open_transcript_dir(config_of(c))); });
    // Without revealInFolder the flag is false.
    d.bind_sync("open_transcript_file", [](Call& c) {
        return done(
            open_transcript_file(config_of(c), c.text("fileName"), c.opt_bool("revealInFolder").value_or(false)));
    });
    d.bind_sync("delete_transcript_file",
                [](Call& c) { return done(delete_session(config_of(c), c.text("fileName"))); });
    d.bind_sync("clear_all_transcripts", [](Call& c) -> Result<OrderedJson> {
        auto count = clear_all(config_of(c));
        if (!count) return err(count.error());
        return *count;
    });
    d.bind_sync_file("export_transcript", export_transcript);
}

}  // namespace parlanto::transcript
