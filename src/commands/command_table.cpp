/*
 * Holds the fixed list of commands and answers lookups by name. Each row gives its parameters as a
 * short text, which params() splits into ParamSpecs while build() makes the table. That happens
 * once, on the first use of command_table(); find_command() then builds an index of pointers into
 * the finished table, and granted_windows() goes through that index. The dispatcher reads the rows
 * both to accept a binding and to check a call's arguments, so a row must exist before a body can
 * be bound to its name.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>

namespace parlanto::commands {

namespace {

// Parameters written as the keys of a record row of the event table
// ("key: type; other?: type", "?" for an optional one, in the one type
// language of the tables), with three of their own: "app", "window" and
// "state: T" / "llm: T" (a registered state). The argument reader knows these
// types: string, boolean, u32, u64, usize, unknown, channel,
// Record<string, string>, string[], u64[], a record's name and a list of one.
std::vector<ParamSpec> params(std::string_view entry) {
    // The keys are compared letter for letter, so "Record<string, string>" needs its one space
    // after the comma, and "String" would pass as the name of a record. The views point at string
    // literals, which live as long as the program.
    static const std::unordered_map<std::string_view, ParamType> kTypes{
        {"string", ParamType::Text},       {"boolean", ParamType::Bool},
        {"u32", ParamType::U32},           {"u64", ParamType::U64},
        {"usize", ParamType::Size},        {"unknown", ParamType::Json},
        {"channel", ParamType::Channel},   {"Record<string, string>", ParamType::Map},
        {"string[]", ParamType::ListText}, {"u64[]", ParamType::ListU64}};
    // Strips spaces alone, not tabs or line breaks. The result is a view into the same text, so
    // nothing is copied until a key or type is stored.
    auto trim = [](std::string_view t) {
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        return t;
    };
    std::vector<ParamSpec> out;
    while (!entry.empty()) {
        // find gives npos when no semicolon is left, and min turns that into the length of the
        // text, so the last parameter takes the rest.
        const std::size_t end = std::min(entry.find(';'), entry.size());
        const std::string_view part = trim(entry.substr(0, end));
        // Steps over the semicolon too, without passing the end. With "app; path: string", end is
        // 3 and four characters go, leaving " path: string"; there end is 13, the whole length, so
        // 13 characters go instead of 14 and the loop stops.
        entry.remove_prefix(std::min(end + 1, entry.size()));
        // A trailing or doubled semicolon yields an empty part and is ignored. An empty entry, as
        // in params(""), does not enter the loop and gives no parameters.
        if (part.empty()) continue;
        ParamSpec p;
        const std::size_t colon = part.find(':');
        std::string_view key = trim(part.substr(0, colon));
        // The test for npos is needed: npos + 1 wraps to 0, and a part without a colon, such as
        // "app", would then get its whole text as its type.
        const std::string_view type = colon == std::string_view::npos ? "" : trim(part.substr(colon + 1));
        // These words are taken before body keys are considered, as are "state" and "llm" below,
        // so an argument of the page cannot carry one of these four names.
        if (key == "app" || key == "window") {
            p.key = std::string(key);
            p.source = key == "app" ? ParamSource::App : ParamSource::Window;
        } else if (key == "state" || key == "llm") {
            p.key = std::string(key);
            p.source = ParamSource::State;
            // The name the dispatcher looks up among the registered states. The key tells two
            // states of one command apart, as in generate_meeting_recap with "state:
            // TranscriptConfig; llm: ListenLLM", and it goes into the error for a missing state.
            p.type_name = std::string(type);
        } else {
            // "voiceId?: string" becomes the key "voiceId" with optional set. The mark has to come
            // off, since the key is later searched for as it stands in the arguments object.
            if (key.ends_with('?')) {
                p.optional = true;
                key.remove_suffix(1);
            }
            p.key = std::string(key);
            p.type_text = std::string(type);
            // The plain types are tried first because "Record<string, string>" also starts with a
            // capital and would otherwise be read as a record's name.
            if (auto it = kTypes.find(type); it != kTypes.end()) {
                p.type = it->second;
            } else if (type.ends_with("[]") && type.size() > 2 &&
                       std::isupper(static_cast<unsigned char>(type.front()))) {
                p.type = ParamType::ListRecord;
                // "SegmentPair[]" has 13 characters; dropping the last 2 leaves "SegmentPair", the
                // name its reader is found by. type_text keeps the brackets.
                p.type_name = std::string(type.substr(0, type.size() - 2));
            } else if (!type.empty() && std::isupper(static_cast<unsigned char>(type.front()))) {
                p.type = ParamType::Record;
                p.type_name = std::string(type);
            } else {
                // Also reached by a body key without a type. The table is built on first use, so a
                // bad row stops the program at the first lookup, whichever command that lookup is
                // for.
                std::abort();  // a typo in the table below
            }
        }
        // The order of the text is kept, and take_params checks in that order, so it decides which
        // of two bad arguments is reported.
        out.push_back(std::move(p));
    }
    return out;
}

// The kind has to agree with the bind call used for the name: bind_sync aborts on an A row and
// bind_async on an S row.
constexpr auto S = CommandKind::Sync;
constexpr auto A = CommandKind::Async;

// The windows granted a command.
constexpr unsigned M = app_context::kMain;
// Grants are bits joined with |, so a row names a set of windows: MS lets the main and the
// subtitle window call, and MR the main and the recap window.
constexpr unsigned MS = app_context::kMain | app_context::kSubtitle;
constexpr unsigned MR = app_context::kMain | app_context::kRecap;
constexpr unsigned ALL = app_context::kAll;
// A row with NO can still be bound and has its parameters checked like the others; it differs in
// that no window is granted it.
constexpr unsigned NO = app_context::kNone;

// A row reads name, kind, granted windows, parameters, answer. For example, play_wav_to_device
// gives three parameters: the application handle, a required text "wavBase64" and an optional text
// "deviceName". The answer text is not compared with what a body returns when a call is handled,
// so both have to be changed together. A name must appear once: the index keeps the first of two
// rows, and the later one could not be found.
std::vector<CommandSpec> build() {
    return {
        // Application shell
        {"get_system_locale", S, ALL, params(""), "string"},
        {"get_deployment_config", S, ALL, params(""), "DeploymentConfig | null"},
        // Diagnostics and telemetry
        {"set_pending_update_exit", S, M, params("state: DiagnosticsState; targetVersion?: string"), "null"},
        {"did_previous_session_exit_abnormally", S, M, params("state: DiagnosticsState"), "boolean"},
        {"is_disk_full", S, M, params("state: DiagnosticsState"), "boolean"},
        {"record_client_diagnostic_event", S, ALL, params("state: DiagnosticsState; event: ClientDiagnosticEventInput"),
         "null"},
        {"get_client_telemetry_enabled", S, M, params("state: DiagnosticsState"), "boolean"},
        {"set_client_telemetry_enabled", S, M, params("state: DiagnosticsState; enabled: boolean"), "null"},
        {"read_client_telemetry_batch", S, M, params("state: DiagnosticsState; limit: usize"), "TelemetryBatch"},
        {"ack_client_telemetry_events", S, M, params("state: DiagnosticsState; eventIds: string[]"), "null"},
        {"export_diagnostic_bundle", S, M, params("state: DiagnosticsState; path: string"), "null"},
        {"prepare_diagnostic_upload_bundle", S, M, params("state: DiagnosticsState"), "DiagnosticUploadBundle"},
        {"delete_diagnostic_upload_bundle", S, M, params("state: DiagnosticsState; bundleId: string"), "null"},
        {"upload_diagnostic_bundle", A, M,
         params(
             "state: DiagnosticsState; bundleId: string; url: string; method: string; headers: Record<string, string>"),
         "null"},
        // Service clients and account
        {"set_server_auth_token", S, M, params("token?: string"), "null"},
        {"get_desktop_installation_id_hash", S, M, params(""), "string"},
        {"store_desktop_auth_secret", S, M, params("window; name: string; value: string"), "null"},
        {"read_desktop_auth_secret", S, M, params("window; name: string"), "string | null"},
        {"delete_desktop_auth_secret", S, M, params("window; name: string"), "null"},
        {"cleanup_legacy_desktop_auth_secrets", S, M, params(""), "null"},
        {"text_to_speech", A, M,
         params("state: TTSProvider; text: string; engine: string; targetLang: string; gender: string; speed: string; "
                "voiceId?: string; language?: string"),
         "string"},
        // Audio capture, playback and input checks
        {"read_cached_audio", S, M, params("app; path: string"), "string"},
        {"audio_file_exists", S, M, params("app; path: string"), "boolean"},
        {"save_audio_file", S, M, params("app; wavBase64: string; key: string"), "string"},
        {"delete_audio_file", S, M, params("app; path: string"), "null"},
        {"get_default_output_device", S, M, params(""), "string"},
        {"list_input_devices", A, NO, params(""), "AudioDeviceInfo[]"},
        {"list_output_devices", A, M, params(""), "AudioDeviceInfo[]"},
        {"cancel_input_level", S, M, params("requestId: u64"), "null"},
        {"start_prepared_input_level", S, M, params("requestId: u64"), "null"},
        {"sample_input_level", A, M,
         params("app; requestId: u64; source: LevelSource; device?: string; onTeamsReady?: channel"), "LevelResult"},
        {"set_voice_selection", S, M, params("userId?: string; voices: Record<string, string>; gender?: string"),
         "null"},
        {"set_audio_backend_config", S, M, params("state: AudioBackendState; config: AudioBackendConfig"), "null"},
        {"get_audio_backend_config", S, NO, params("state: AudioBackendState"), "AudioBackendConfig"},
        {"stop_playback", S, M, params("app"), "boolean"},
        {"pause_playback", S, M, params("app"), "boolean"},
        {"resume_playback", S, M, params("app"), "boolean"},
        {"get_playback_state", S, NO, params("app"), "string"},
        {"stop_local_monitor_playback", S, M, params("app"), "boolean"},
        {"play_wav_dual", A, M, params("app; wavBase64: string; virtualDevice?: string; playToSpeaker: boolean"),
         "number"},
        {"play_wav_dual_with_delay", A, NO,
         params("app; wavBase64: string; virtualDevice?: string; delayMs: u64; playToSpeaker: boolean"), "number"},
        {"play_wav_dual_from_path", A, M, params("app; path: string; virtualDevice?: string; playToSpeaker: boolean"),
         "number"},
        {"play_wav_to_device", A, M, params("app; wavBase64: string; deviceName?: string"), "number"},
        // Translation text processing
        {"translate", A, M,
         params("state: SpeakLLM; text: string; targetLang: string; sourceLang: string; contextPackPrompt?: string"),
         "string"},
        {"read_context_pack_import_file", S, M, params("path: string"), "string"},
        // Realtime pipeline and listen direction
        {"start_listen_pipeline", A, M, params("app; config: ListenConfig"), "null"},
        {"stop_listen_pipeline", A, NO, params("app"), "null"},
        {"pause_listen_processing", A, M, params("app"), "null"},
        {"resume_listen_processing", A, M, params("app"), "null"},
        {"update_listen_context_pack", A, M, params("app; contextPackPrompt?: string"), "null"},
        {"update_listen_target_lang", A, M, params("app; targetLang: string"), "null"},
        {"get_pipeline_status", A, M, params("app"), "PipelineStatus"},
        {"list_microphone_devices", A, M, params(""), "CaptureDeviceInfo[]"},
        {"update_transcript_languages", S, M, params("app; languages: TranscriptLanguages"), "null"},
        {"record_transcript_segment", S, M,
         params("app; original: string; translated: string; direction: string; mode?: string; sourceLang?: string; "
                "targetLang?: string"),
         "null"},
        // Speak direction and push-to-talk
        {"start_speak_pipeline", A, M, params("app; config: SpeakConfig"), "null"},
        {"stop_speak_pipeline", A, M, params("app"), "null"},
        {"start_speak_voice_capture", A, M, params("app; config: SpeakVoiceCaptureConfig"), "null"},
        {"finish_speak_voice_capture", A, M, params("app; config?: SpeakVoiceRequestConfig"), "SpeakVoiceDraft"},
        {"preview_speak_voice_translation", A, M, params("app; config: SpeakVoiceTranslationConfig"),
         "SpeakVoiceDraft"},
        {"cancel_speak_voice_capture", A, M, params("app; config?: SpeakVoiceRequestConfig"), "null"},
        {"cancel_speak_voice_send", A, M, params("app; config?: SpeakVoiceRequestConfig"), "null"},
        {"send_speak_voice", A, NO, params("app; config: SpeakVoiceSendConfig"), "SpeakVoiceSendResult"},
        {"stop_speak_voice_playback", S, M, params("app"), "boolean"},
        {"stop_speak_voice_playback_if_current", S, M, params("app; playbackId: u64"), "boolean"},
        {"set_speech_experiment", S, NO, params("enabled: boolean; state: SpeechExperiment"), "null"},
        {"send_speak_pcm_test_input", A, NO, params("app; wavBase64: string; baseline?: boolean"), "never"},
        {"start_speak_pcm_test_pipeline", A, NO, params("app; config: SpeakConfig"), "never"},
        {"run_speak_boundary_probe", A, NO, params("app; scenario: string; wavBase64: string"), "never"},
        {"run_pcm_test_trial", A, NO,
         params("app; wavBase64: string; chunkFrames: usize; delaysMs: u64[]; finishDelayMs: u64"), "never"},
        {"run_speak_test_trial", A, NO,
         params("app; inputs: string[]; combined: boolean; contextPackPrompt?: string; safe?: boolean"), "never"},
        {"start_local_timing_probe", S, NO, params("app; config: unknown"), "never"},
        {"get_local_timing_probe", S, NO, params("app; id: u64"), "never"},
        {"stop_local_timing_probe", S, NO, params("app; id: u64"), "never"},
        // Audio platform
        {"list_process_audio_sources", S, M, params(""), "ListenSourceInfo[]"},
        {"get_process_virtual_mic_status", S, M, params("state: SpeakOutputState"), "SpeakOutputStatus"},
        {"get_audio_platform_capabilities", S, ALL, params(""), "AudioPlatformCapabilities"},
        {"set_local_monitor_enabled", S, M, params("state: SpeakOutputState; enabled: boolean"), "null"},
        {"set_speak_monitor_target", S, M, params("state: SpeakOutputState; source?: string"), "null"},
        {"ensure_process_virtual_mic", A, M, params("app; monitorEnabled: boolean; monitorOutputDevice?: string"),
         "SpeakOutputStatus"},
        {"prepare_listen_target", A, M, params("source?: string"), "null"},
        // Transcripts, exports and meeting recap
        {"check_consent", S, M, params(""), "boolean"},
        {"give_consent", S, M, params(""), "null"},
        {"set_auto_save", A, M, params("app; enabled: boolean"), "null"},
        {"get_auto_save_status", A, M, params("app"), "AutoSaveStatus"},
        {"get_transcript_sessions", S, MR, params("state: TranscriptConfig"), "SessionMeta[]"},
        {"get_transcript_retention_days", S, M, params("state: TranscriptConfig"), "number"},
        {"set_transcript_retention_days", S, M, params("state: TranscriptConfig; days: u32"), "null"},
        {"open_transcript_dir", S, M, params("state: TranscriptConfig"), "null"},
        {"open_transcript_file", S, M, params("state: TranscriptConfig; fileName: string; revealInFolder?: boolean"),
         "null"},
        {"delete_transcript_file", S, M, params("state: TranscriptConfig; fileName: string"), "null"},
        {"clear_all_transcripts", S, M, params("state: TranscriptConfig"), "number"},
        {"parse_transcript_sessions", S, MR, params("state: TranscriptConfig; fileNames: string[]"),
         "ParsedTranscriptBundle"},
        {"export_transcript", S, MS,
         params(
             "state: TranscriptConfig; path: string; format: string; headerLang: string; sourceLang: string; "
             "targetLang: string; meetingSource?: string; segments: SegmentPair[]; options?: TranscriptExportOptions"),
         "null"},
        {"generate_meeting_recap", A, MR,
         params("state: TranscriptConfig; llm: ListenLLM; fileNames: string[]; outputLanguage: string"),
         "MeetingRecap"},
    };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    // The language guarantees a single initialisation even if several threads arrive together. The
    // vector is const and stays in place, which the pointers handed out by find_command depend on.
    static const std::vector<CommandSpec> table = build();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        // The reference is essential: the index stores the address of the table's own element, not
        // that of a loop copy. emplace leaves an existing entry alone, so the first row with a
        // name wins.
        for (auto& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

unsigned granted_windows(std::string_view name) {
    const CommandSpec* entry = find_command(name);
    // An unknown name and a NO row give the same mask here; find_command tells them apart by
    // returning null for the first.
    return entry ? entry->windows : app_context::kNone;
}

}  // namespace parlanto::commands
