// Per-window command grants, as the desktop shell enforces them.
const ALL = ["main", "subtitle", "meeting-recap"];
const MAIN_SUB = ["main", "subtitle"];
const MAIN_RECAP = ["main", "meeting-recap"];
const MAIN = ["main"];

const appAll = ["get_audio_platform_capabilities", "get_deployment_config", "get_system_locale", "record_client_diagnostic_event"];
const appMainSub = ["export_transcript"];
const appMainRecap = ["generate_meeting_recap", "get_transcript_sessions", "parse_transcript_sessions"];
const appMain = `ack_client_telemetry_events audio_file_exists cancel_input_level cancel_speak_voice_capture cancel_speak_voice_send
check_consent cleanup_legacy_desktop_auth_secrets clear_all_transcripts delete_audio_file delete_desktop_auth_secret
delete_diagnostic_upload_bundle delete_transcript_file did_previous_session_exit_abnormally ensure_process_virtual_mic
export_diagnostic_bundle finish_speak_voice_capture get_auto_save_status get_client_telemetry_enabled get_default_output_device
get_desktop_installation_id_hash get_pipeline_status get_process_virtual_mic_status get_transcript_retention_days give_consent
list_microphone_devices list_output_devices list_process_audio_sources open_transcript_dir open_transcript_file
pause_listen_processing pause_playback play_wav_dual play_wav_dual_from_path play_wav_to_device prepare_diagnostic_upload_bundle
prepare_listen_target preview_speak_voice_translation read_cached_audio read_client_telemetry_batch read_context_pack_import_file
read_desktop_auth_secret record_transcript_segment resume_listen_processing resume_playback sample_input_level save_audio_file
set_audio_backend_config set_auto_save set_client_telemetry_enabled set_local_monitor_enabled set_pending_update_exit
set_server_auth_token set_speak_monitor_target set_transcript_retention_days set_voice_selection start_listen_pipeline
start_prepared_input_level start_speak_pipeline start_speak_voice_capture stop_local_monitor_playback stop_playback
stop_speak_pipeline stop_speak_voice_playback stop_speak_voice_playback_if_current store_desktop_auth_secret text_to_speech
translate update_listen_context_pack update_listen_target_lang update_transcript_languages upload_diagnostic_bundle`
  .split(/\s+/)
  .filter(Boolean);
/** Known to the dispatcher, granted to no window. */
export const UNGRANTED_APP_COMMANDS = `get_audio_backend_config get_local_timing_probe get_playback_state list_input_devices
play_wav_dual_with_delay run_pcm_test_trial run_speak_boundary_probe run_speak_test_trial send_speak_pcm_test_input
send_speak_voice set_speech_experiment start_local_timing_probe start_speak_pcm_test_pipeline stop_listen_pipeline
stop_local_timing_probe`
  .split(/\s+/)
  .filter(Boolean);

const windowQueries = `get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen
is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable is_closable is_visible is_enabled
title theme is_always_on_top current_monitor primary_monitor monitor_from_point available_monitors cursor_position activity_name
scene_identifier internal_toggle_maximize show hide close destroy set_focus set_title set_size set_size_constraints set_position
set_fullscreen set_simple_fullscreen start_dragging`
  .split(/\s+/)
  .filter(Boolean);

const menu = `new append prepend insert remove remove_at items get popup create_default set_as_app_menu set_as_window_menu text
set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked
set_icon`
  .split(/\s+/)
  .filter(Boolean);
const tray = `new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path
set_icon_as_template set_show_menu_on_left_click set_icon_with_as_template`
  .split(/\s+/)
  .filter(Boolean);

/** Every other plugin command the shell knows; granted to no window. */
export const UNGRANTED_PLUGIN_COMMANDS = [
  "plugin:window|set_background_color",
  "plugin:window|set_min_size",
  "plugin:window|maximize",
  "plugin:window|unmaximize",
  "plugin:window|toggle_maximize",
  "plugin:window|set_decorations",
  "plugin:window|set_skip_taskbar",
];

export function buildGrants() {
  const grants = {};
  const add = (key, windows) => {
    grants[key] = [...new Set([...(grants[key] ?? []), ...windows])];
  };
  appAll.forEach((c) => add(c, ALL));
  appMainSub.forEach((c) => add(c, MAIN_SUB));
  appMainRecap.forEach((c) => add(c, MAIN_RECAP));
  appMain.forEach((c) => add(c, MAIN));

  ["listen", "unlisten", "emit", "emit_to"].forEach((c) => add(`plugin:event|${c}`, ALL));
  ["version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows", "register_listener", "remove_listener"].forEach(
    (c) => add(`plugin:app|${c}`, ALL),
  );
  windowQueries.forEach((c) => add(`plugin:window|${c}`, ALL));
  add("plugin:window|unminimize", MAIN_SUB);
  ["minimize", "set_always_on_top"].forEach((c) => add(`plugin:window|${c}`, MAIN));
  ["get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"].forEach((c) => add(`plugin:webview|${c}`, ALL));
  add("plugin:webview|create_webview_window", MAIN);
  add("plugin:dialog|save", MAIN_SUB);
  ["open", "message"].forEach((c) => add(`plugin:dialog|${c}`, MAIN));
  ["open_url", "reveal_item_in_dir"].forEach((c) => add(`plugin:opener|${c}`, MAIN));
  ["check", "download", "install", "download_and_install"].forEach((c) => add(`plugin:updater|${c}`, MAIN));
  add("plugin:process|restart", MAIN);
  add("plugin:deep-link|get_current", MAIN);
  add("plugin:log|log", ALL);
  ["new", "from_bytes", "from_path", "rgba", "size"].forEach((c) => add(`plugin:image|${c}`, ALL));
  menu.forEach((c) => add(`plugin:menu|${c}`, ALL));
  ["resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"].forEach((c) =>
    add(`plugin:path|${c}`, ALL),
  );
  add("plugin:resources|close", ALL);
  tray.forEach((c) => add(`plugin:tray|${c}`, ALL));

  const known = [...Object.keys(grants), ...UNGRANTED_APP_COMMANDS, ...UNGRANTED_PLUGIN_COMMANDS];
  return { grants, known };
}

export const APP_COMMAND_COUNT = appAll.length + appMainSub.length + appMainRecap.length + appMain.length + UNGRANTED_APP_COMMANDS.length;
