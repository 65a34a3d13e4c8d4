#include "commands/command_table.h"

#include <cctype>
#include <cstdlib>
#include <unordered_map>

namespace parlanto::commands {

namespace {

// Parameters written compactly: "app", "window", "state:T", "llm:T",
// "key:type" or "key:?type" (optional). Types: text bool u32 u64 size json
// map [text] [u64] channel, a record name, or [RecordName].
std::vector<ParamSpec> params(std::string_view entry) {
    std::vector<ParamSpec> out;
    std::size_t i = 0;
    while (i < entry.size()) {
        while (i < entry.size() && entry[i] == ' ') ++i;
        std::size_t j = entry.find(' ', i);
        if (j == std::string_view::npos) j = entry.size();
        std::string_view tok = entry.substr(i, j - i);
        i = j;
        if (tok.empty()) continue;
        ParamSpec p;
        if (tok == "app") {
            p.key = "app";
            p.source = ParamSource::App;
        } else if (tok == "window") {
            p.key = "window";
            p.source = ParamSource::Window;
        } else {
            auto colon = tok.find(':');
            p.key = std::string(tok.substr(0, colon));
            std::string_view type = tok.substr(colon + 1);
            if (p.key == "state" || p.key == "llm") {
                p.source = ParamSource::State;
                p.type_name = std::string(type);
            } else {
                if (!type.empty() && type.front() == '?') {
                    p.optional = true;
                    type.remove_prefix(1);
                }
                static const std::unordered_map<std::string_view, ParamType> kTypes{
                    {"text", ParamType::Text}, {"bool", ParamType::Bool},     {"u32", ParamType::U32},
                    {"u64", ParamType::U64},   {"size", ParamType::Size},     {"json", ParamType::Json},
                    {"map", ParamType::Map},   {"[text]", ParamType::ListText}, {"[u64]", ParamType::ListU64},
                    {"channel", ParamType::Channel}};
                if (auto it = kTypes.find(type); it != kTypes.end()) {
                    p.type = it->second;
                } else if (type.size() > 2 && type.front() == '[') {
                    p.type = ParamType::ListRecord;
                    p.type_name = std::string(type.substr(1, type.size() - 2));
                } else if (!type.empty() && std::isupper(static_cast<unsigned char>(type.front()))) {
                    p.type = ParamType::Record;
                    p.type_name = std::string(type);
                } else {
                    std::abort();  // a typo in the table below
                }
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

constexpr auto S = CommandKind::Sync;
constexpr auto A = CommandKind::Async;

std::vector<CommandSpec> build() {
    return {
        // Application shell
        {"get_system_locale", S, true, params("")},
        {"get_deployment_config", S, false, params("")},
        // Diagnostics and telemetry
        {"set_pending_update_exit", S, false, params("state:DiagnosticsState targetVersion:?text")},
        {"did_previous_session_exit_abnormally", S, false, params("state:DiagnosticsState")},
        {"record_client_diagnostic_event", S, false, params("state:DiagnosticsState event:ClientDiagnosticEventInput")},
        {"get_client_telemetry_enabled", S, true, params("state:DiagnosticsState")},
        {"set_client_telemetry_enabled", S, false, params("state:DiagnosticsState enabled:bool")},
        {"read_client_telemetry_batch", S, true, params("state:DiagnosticsState limit:size")},
        {"ack_client_telemetry_events", S, false, params("state:DiagnosticsState eventIds:[text]")},
        {"export_diagnostic_bundle", S, false, params("state:DiagnosticsState path:text")},
        {"prepare_diagnostic_upload_bundle", S, false, params("state:DiagnosticsState")},
        {"delete_diagnostic_upload_bundle", S, false, params("state:DiagnosticsState bundleId:text")},
        {"upload_diagnostic_bundle", A, false,
         params("state:DiagnosticsState bundleId:text url:text method:text headers:map")},
        // Service clients and account
        {"set_server_auth_token", S, false, params("token:?text")},
        {"get_desktop_installation_id_hash", S, false, params("")},
        {"store_desktop_auth_secret", S, false, params("window name:text value:text")},
        {"read_desktop_auth_secret", S, false, params("window name:text")},
        {"delete_desktop_auth_secret", S, false, params("window name:text")},
        {"cleanup_legacy_desktop_auth_secrets", S, false, params("")},
        {"text_to_speech", A, false,
         params("state:TTSProvider text:text engine:text targetLang:text gender:text speed:text voiceId:?text "
                "language:?text")},
        // Audio capture, playback and input checks
        {"read_cached_audio", S, false, params("app path:text")},
        {"audio_file_exists", S, false, params("app path:text")},
        {"save_audio_file", S, true, params("app wavBase64:text key:text")},
        {"delete_audio_file", S, false, params("app path:text")},
        {"get_default_output_device", S, false, params("")},
        {"list_input_devices", A, false, params("")},
        {"list_output_devices", A, false, params("")},
        {"cancel_input_level", S, false, params("requestId:u64")},
        {"start_prepared_input_level", S, false, params("requestId:u64")},
        {"sample_input_level", A, false,
         params("app requestId:u64 source:LevelSource device:?text onTeamsReady:?channel")},
        {"set_voice_selection", S, false, params("userId:?text voices:map gender:?text")},
        {"set_audio_backend_config", S, false, params("state:AudioBackendState config:AudioBackendConfig")},
        {"get_audio_backend_config", S, false, params("state:AudioBackendState")},
        {"stop_playback", S, false, params("app")},
        {"pause_playback", S, false, params("app")},
        {"resume_playback", S, false, params("app")},
        {"get_playback_state", S, false, params("app")},
        {"stop_local_monitor_playback", S, true, params("app")},
        {"play_wav_dual", A, false, params("app wavBase64:text virtualDevice:?text playToSpeaker:bool")},
        {"play_wav_dual_with_delay", A, false,
         params("app wavBase64:text virtualDevice:?text delayMs:u64 playToSpeaker:bool")},
        {"play_wav_dual_from_path", A, false, params("app path:text virtualDevice:?text playToSpeaker:bool")},
        {"play_wav_to_device", A, false, params("app wavBase64:text deviceName:?text")},
        // Translation text processing
        {"translate", A, false,
         params("state:SpeakLLM text:text targetLang:text sourceLang:text contextPackPrompt:?text")},
        {"read_context_pack_import_file", S, false, params("path:text")},
        // Realtime pipeline and listen direction
        {"start_listen_pipeline", A, false, params("app config:ListenConfig")},
        {"stop_listen_pipeline", A, false, params("app")},
        {"pause_listen_processing", A, false, params("app")},
        {"resume_listen_processing", A, false, params("app")},
        {"update_listen_context_pack", A, false, params("app contextPackPrompt:?text")},
        {"update_listen_target_lang", A, false, params("app targetLang:text")},
        {"get_pipeline_status", A, false, params("app")},
        {"list_microphone_devices", A, false, params("")},
        {"update_transcript_languages", S, false, params("app languages:TranscriptLanguages")},
        {"record_transcript_segment", S, false,
         params("app original:text translated:text direction:text mode:?text sourceLang:?text targetLang:?text")},
        // Speak direction and push-to-talk
        {"start_speak_pipeline", A, false, params("app config:SpeakConfig")},
        {"stop_speak_pipeline", A, false, params("app")},
        {"start_speak_voice_capture", A, false, params("app config:SpeakVoiceCaptureConfig")},
        {"finish_speak_voice_capture", A, false, params("app config:?SpeakVoiceRequestConfig")},
        {"preview_speak_voice_translation", A, false, params("app config:SpeakVoiceTranslationConfig")},
        {"cancel_speak_voice_capture", A, false, params("app config:?SpeakVoiceRequestConfig")},
        {"cancel_speak_voice_send", A, false, params("app config:?SpeakVoiceRequestConfig")},
        {"send_speak_voice", A, false, params("app config:SpeakVoiceSendConfig")},
        {"stop_speak_voice_playback", S, false, params("app")},
        {"stop_speak_voice_playback_if_current", S, true, params("app playbackId:u64")},
        {"set_speech_experiment", S, false, params("enabled:bool state:SpeechExperiment")},
        {"send_speak_pcm_test_input", A, false, params("app wavBase64:text baseline:?bool")},
        {"start_speak_pcm_test_pipeline", A, false, params("app config:SpeakConfig")},
        {"run_speak_boundary_probe", A, false, params("app scenario:text wavBase64:text")},
        {"run_pcm_test_trial", A, false,
         params("app wavBase64:text chunkFrames:size delaysMs:[u64] finishDelayMs:u64")},
        {"run_speak_test_trial", A, false,
         params("app inputs:[text] combined:bool contextPackPrompt:?text safe:?bool")},
        {"start_local_timing_probe", S, false, params("app config:json")},
        {"get_local_timing_probe", S, false, params("app id:u64")},
        {"stop_local_timing_probe", S, false, params("app id:u64")},
        // Audio platform
        {"list_process_audio_sources", S, false, params("")},
        {"get_process_virtual_mic_status", S, true, params("state:SpeakOutputState")},
        {"get_audio_platform_capabilities", S, true, params("")},
        {"set_local_monitor_enabled", S, false, params("state:SpeakOutputState enabled:bool")},
        {"set_speak_monitor_target", S, false, params("state:SpeakOutputState source:?text")},
        {"ensure_process_virtual_mic", A, false, params("app monitorEnabled:bool monitorOutputDevice:?text")},
        {"prepare_listen_target", A, false, params("source:?text")},
        // Transcripts, exports and meeting recap
        {"check_consent", S, false, params("")},
        {"give_consent", S, true, params("")},
        {"set_auto_save", A, false, params("app enabled:bool")},
        {"get_auto_save_status", A, false, params("app")},
        {"get_transcript_sessions", S, false, params("state:TranscriptConfig")},
        {"get_transcript_retention_days", S, false, params("state:TranscriptConfig")},
        {"set_transcript_retention_days", S, false, params("state:TranscriptConfig days:u32")},
        {"open_transcript_dir", S, false, params("state:TranscriptConfig")},
        {"open_transcript_file", S, false, params("state:TranscriptConfig fileName:text revealInFolder:?bool")},
        {"delete_transcript_file", S, false, params("state:TranscriptConfig fileName:text")},
        {"clear_all_transcripts", S, false, params("state:TranscriptConfig")},
        {"parse_transcript_sessions", S, false, params("state:TranscriptConfig fileNames:[text]")},
        {"export_transcript", S, false,
         params("state:TranscriptConfig path:text format:text headerLang:text sourceLang:text targetLang:text "
                "meetingSource:?text segments:[SegmentPair] options:?TranscriptExportOptions")},
        {"generate_meeting_recap", A, false,
         params("state:TranscriptConfig llm:ListenLLM fileNames:[text] outputLanguage:text")},
    };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    static const std::unordered_map<std::string_view, const CommandSpec*> index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> m;
        for (auto& c : command_table()) m.emplace(c.name, &c);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace parlanto::commands
