#pragma once
// The native texts that reach a person (a command's error answer the page
// shows, the message of a "realtime-error"), one row each: a stable code and
// the text as the windows receive it, "{}" standing for a detail filled in
// where the text is made. The page knows each text by its code: the catalogue
// is generated for it (parlanto-wire-dump --write ui writes
// ui/src/shell/personTexts.generated.ts) and its translations are keyed by the
// code.
//
// An error is made from its row where it happens, as a value that keeps the
// code and the details beside the text (support/result.h), and travels so to
// the answer; nothing finds a code again from the words:
//   return err(commands::person_error("NO_DEFAULT_INPUT"));
//   return err(commands::person_error("EXPORT_FAILED", path.string(), system_reason(errno)));
// A code that is not in the catalogue, or a count of details other than the
// row's, does not compile. A detail may be a text, a number or an Error; a
// system reason (system_reason(errno)) goes with its errno's name.
#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/wav.h"

namespace parlanto::commands {

struct PersonText {
    std::string_view code;  // upper case, stable: the page's key
    std::string_view text;  // as sent; "{}" for a detail
};

// A row whose error is made below this folder (the WAV reader in support),
// taken as it is written there.
constexpr PersonText made_below(support::WavText row) { return {row.code, row.text}; }

inline constexpr PersonText kPersonTexts[] = {
    // push-to-talk and speak
    {"VOICE_RECORDING_ALREADY_ACTIVE", "语音录音已在进行中"},
    {"VOICE_RECORDING_IN_PROGRESS", "语音录音正在进行中"},
    {"NO_VOICE_RECORDING", "没有正在进行的语音录音"},
    {"VOICE_ACTION_CANCELLED", "语音操作已取消"},
    {"SPEAK_ALREADY_RUNNING", "说管道已在运行"},
    {"LIVE_SPEAK_RUNNING", "实时说管道正在运行，请先停止后再录音"},
    {"NO_SPEECH_RECOGNISED", "没有识别到语音，请靠近麦克风后重试"},
    {"EMPTY_TRANSLATION", "翻译结果为空，请重试"},
    {"NOTHING_TO_TRANSLATE", "没有可翻译的原文"},
    {"SEND_TEXT_EMPTY", "发送文本不能为空"},
    // listen
    {"LISTEN_NOT_RUNNING", "听管道未运行，请先启动"},
    {"LISTEN_SESSION_NOT_RUNNING", "听管道处理会话未运行，请重新启动"},
    {"MEETING_APP_EXITED", "所选软件已退出，请重新选择并启动听译"},
    {"LISTEN_RESTART_NEEDED", "请重新启动听译"},
    {"LISTEN_START_REPLACED", "听译启动已被停止或替换"},
    {"CAPTURE_START_CANCELLED", "捕获启动已取消"},
    {"MEETING_SOURCE_NOT_PLAYING", "所选会议音频进程未运行或尚未使用音频: {}"},
    {"NO_MEETING_SOURCE", "未发现可捕获的 Zoom、Teams 或浏览器音频进程"},
    // translation and synthesis
    {"TRANSLATE_TEXT_EMPTY", "请输入要翻译的文本"},
    {"TARGET_LANGUAGE_UNSUPPORTED", "不支持的目标语言：{}"},
    {"VOICE_GENERATION_LOOPED", "语音生成异常：{}（可能因输入过短触发模型循环重复）。请重试或调整输入。"},
    // devices and playback
    {"NO_DEFAULT_OUTPUT", "没有可用的默认输出设备"},
    {"NO_DEFAULT_INPUT", "没有可用的默认输入设备"},
    {"INPUT_DEVICE_NOT_FOUND", "找不到输入设备: {}"},
    {"SPEAK_INPUT_IS_VIRTUAL_MIC", "说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风"},
    {"DEFAULT_MIC_IS_VIRTUAL", "系统默认麦克风当前是虚拟麦克风，请在系统声音输入中选择真实麦克风"},
    {"VIRTUAL_MIC_IN_USE", "Parlanto Microphone 已被另一个应用实例占用"},
    {"VIRTUAL_MIC_SETUP_FAILED", "Parlanto Microphone 初始化任务失败: {}"},
    {"DEVICE_LIST_FAILED", "设备枚举任务失败: {}"},
    {"NO_OUTPUT_DEVICE", "没有可用的 CoreAudio 输出设备"},
    {"OUTPUT_START_FAILED", "无法启动任何 CoreAudio 输出设备: {}"},
    {"PLAYBACK_FAILED", "播放任务执行失败: {}"},
    {"AUDIO_TOO_LONG", "WAV 音频过长"},
    // transcripts and exports
    {"EXPORT_FAILED", "导出文件失败 {}: {}"},
    {"EXPORT_TARGET_NOT_A_FILE", "导出文件失败 {}: 目标不是普通文件"},
    {"EXPORT_FORMAT_UNSUPPORTED", "不支持的导出格式: {}"},
    {"EXPORT_EXTENSION_MISMATCH", "导出路径必须是 .{} 文件"},
    {"FILE_NOT_FOUND", "文件不存在: {}"},
    {"FILE_OPEN_FAILED", "打开文件失败: {}"},
    {"FILE_REVEAL_FAILED", "定位文件失败: {}"},
    {"FILE_DELETE_FAILED", "删除文件失败 {}: {}"},
    {"TRANSCRIPT_NOT_MARKDOWN", "只允许操作 Markdown 字幕文件"},
    {"TRANSCRIPT_NAME_INVALID", "字幕文件名无效"},
    {"TRANSCRIPT_WRITE_FAILED", "写入字幕文件失败: {}"},
    {"RETENTION_UNSUPPORTED", "不支持的记录留存天数"},
    {"RETENTION_SAVE_FAILED", "保存记录留存设置失败: {}"},
    {"TRANSCRIPT_APPEND_FAILED", "打开字幕文件追加失败: {}"},
    {"TRANSCRIPT_NAME_CONFLICTS", "字幕文件名冲突过多"},
    {"TRANSCRIPT_CREATE_FAILED", "创建字幕文件失败 {}: {}"},
    {"TRANSCRIPT_READ_FAILED", "读取字幕文件失败 {}: {}"},
    {"TRANSCRIPT_FOLDER_READ_FAILED", "读取字幕目录失败: {}"},
    {"TRANSCRIPT_FOLDER_OPEN_FAILED", "打开字幕目录失败: {}"},
    {"FOLDER_CREATE_FAILED", "创建目录失败 {}: {}"},
    {"FOLDER_PERMISSIONS_FAILED", "设置目录权限失败 {}: {}"},
    {"PARENT_FOLDER_UNKNOWN", "无法确定父目录"},
    {"FILE_PERMISSIONS_FAILED", "设置文件权限失败 {}: {}"},
    {"RETENTION_READ_FAILED", "读取记录留存设置失败: {}"},
    {"RETENTION_PARSE_FAILED", "解析记录留存设置失败: {}"},
    {"JSON_SERIALISE_FAILED", "JSON 序列化失败: {}"},
    {"CONSENT_READ_FAILED", "读取同意文件失败: {}"},
    {"CONSENT_PARSE_FAILED", "解析同意文件失败: {}"},
    {"CONSENT_FOLDER_UNKNOWN", "无法确定同意文件目录"},
    {"CONSENT_WRITE_FAILED", "写入同意文件失败: {}"},
    {"RECAP_PARSE_FAILED", "解析会后摘要 JSON 失败: {}"},
    // the diagnostic package
    {"DIAGNOSTIC_BUNDLE_NOT_ZIP", "diagnostic bundle must be exported to a .zip file"},
    {"DIAGNOSTIC_BUNDLE_NO_PARENT", "diagnostic bundle path has no parent directory"},
    {"DIAGNOSTIC_BUNDLE_FOLDER_FAILED", "create diagnostic bundle directory: {}"},
    {"DIAGNOSTIC_BUNDLE_CREATE_FAILED", "create diagnostic bundle: {}"},
    {"DIAGNOSTIC_BUNDLE_ENTRY_START_FAILED", "start diagnostic bundle entry {}: {}"},
    {"DIAGNOSTIC_BUNDLE_ENTRY_WRITE_FAILED", "write diagnostic bundle entry {}: {}"},
    {"DIAGNOSTIC_BUNDLE_FINISH_FAILED", "finish diagnostic bundle: {}"},
    // audio files, devices and capture
    {"AUDIO_CACHE_FOLDER_UNKNOWN", "获取缓存目录失败: {}"},
    {"AUDIO_CACHE_FOLDER_FAILED", "创建音频缓存目录失败: {}"},
    {"AUDIO_CACHE_KEY_INVALID", "音频缓存 key 无效"},
    {"AUDIO_FILE_READ_FAILED", "读取音频文件失败: {}"},
    {"AUDIO_FOLDER_READ_FAILED", "读取音频目录失败: {}"},
    {"AUDIO_FILE_WRITE_FAILED", "写入音频文件失败: {}"},
    {"AUDIO_FILE_DELETE_FAILED", "删除音频文件失败: {}"},
    // made in src/support/wav.cpp, below this catalogue (so are WAV_INVALID,
    // WAV_FMT_INCOMPLETE and WAV_NO_DATA)
    made_below(support::kBase64DecodeFailed),
    made_below(support::kWavFormatUnsupported),
    {"WAV_LAYOUT_UNSUPPORTED", "不支持的 WAV 格式: rate={}, channels={}"},
    {"OUTPUT_START_TIMEOUT", "启动 CoreAudio 输出超时: {}"},
    {"DEVICE_ENUMERATION_FAILED", "枚举{}设备失败: {}"},
    {"INPUT_DEVICE_LIST_FAILED", "枚举输入设备失败: {}"},
    {"INPUT_CONFIG_UNAVAILABLE", "设备 {} 无可用输入配置"},
    {"INPUT_STREAM_FAILED", "创建输入流失败: {}"},
    {"CAPTURE_STREAM_START_FAILED", "启动捕获流失败 ({}): {}"},
    {"PROCESS_TAP_LAYOUT_MISMATCH", "Process Tap 桥接结构不兼容: expected {} bytes, shim {} bytes"},
    {"PROCESS_LIST_FAILED", "枚举 Core Audio 进程失败: OSStatus {}"},
    // services and settings
    {"TTS_ENGINE_UNKNOWN", "未知的 TTS 引擎: {}"},
    {"SPEECH_EXPERIMENT_UNAVAILABLE", "Speech 实验仅在开发构建的同一 remote Server 上可用"},
    {"HTTP_CLIENT_FAILED", "创建 HTTP client 失败: {}"},
    {"REMOTE_REQUEST_FAILED", "远端请求失败: {}"},
    {"REMOTE_RESPONSE_READ_FAILED", "读取远端响应失败: {}"},
    {"REMOTE_STATUS", "远端返回 {} {}"},
    {"REMOTE_CONFIG_PARSE_FAILED", "远端配置解析失败: {}"},
    {"TIMEOUT_NOT_WHOLE_MS", "{} 必须是正整数毫秒值"},
    {"TIMEOUT_ZERO", "{} 必须大于 0"},
    {"REMOTE_MODE_NEEDS_SERVER_URL", "{}=remote 时必须设置 PARLANTO_SERVER_URL"},
    {"RELEASE_NEEDS_REMOTE_MODE", "正式版必须使用 remote-only provider 模式：{}"},
    // more of the same kinds
    {"SOURCE_LANGUAGE_EMPTY", "源语言参数不能为空"},
    {"AUDIO_PATH_INVALID", "音频文件路径无效"},
    {"AUDIO_PATH_OUTSIDE_CACHE", "音频文件不在缓存目录内"},
    {"SPEAK_ASR_KEY_MISSING", "未配置说管道 ASR Key（SPEAK_ASR_API_KEY），请在 .env 中设置"},
    {"SPEAK_TTS_MISSING", "说管道需要 TTS provider"},
    {"LISTEN_ASR_KEY_MISSING", "未配置听管道 ASR Key（LISTEN_ASR_API_KEY），请在 .env 中设置"},
    {"PREMIUM_VOICE_UNAVAILABLE", "高级语音引擎（ElevenLabs）尚未配置"},
    {"RECAP_NO_JSON", "LLM 未返回 JSON 对象"},
    {"RECAP_NO_SEGMENTS", "没有可用于生成会后摘要的字幕段落"},
    made_below(support::kWavInvalid),
    made_below(support::kWavFmtIncomplete),
    made_below(support::kWavNoData),
    {"NO_TAP_OBJECT", "所选应用没有可用于 Process Tap 的音频进程对象"},
    {"VIRTUAL_MIC_CREATE_FAILED", "创建 Parlanto Microphone 失败: OSStatus {}"},
    {"LOCAL_MONITOR_SWITCH_FAILED", "切换本地监听失败: OSStatus {}"},
    {"PROCESS_TAP_CREATE_FAILED", "创建 Process Tap 失败: OSStatus {}"},
    {"RELEASE_PROVIDER_KEY_FORBIDDEN",
     "正式版禁止配置客户端 provider key：{}。请只在 App Server/server 环境中配置 AI provider key。"},
    {"TRANSCRIPT_LANGUAGE_APPEND_FAILED", "打开字幕文件追加语言变更失败: {}"},
    {"TRANSCRIPT_LANGUAGE_WRITE_FAILED", "写入语言变更失败: {}"},
    {"TRANSCRIPT_FOOTER_APPEND_FAILED", "打开字幕文件写入尾部失败: {}"},
    {"TRANSCRIPT_FOOTER_WRITE_FAILED", "写入尾部失败: {}"},
};

// The text of `code`; a code that is not in the catalogue does not compile.
consteval std::string_view person_text(std::string_view code) {
    for (const auto& t : kPersonTexts)
        if (t.code == code) return t.text;
    throw "no person-facing text has this code";
}

consteval std::size_t person_text_slots(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
    return n;
}

// A catalogue code with the number of details its row takes, checked when it
// compiles.
template <std::size_t Details>
struct PersonCode {
    template <std::size_t N>
    consteval PersonCode(const char (&name)[N]) : code(name, N - 1), text(person_text(code)) {
        if (person_text_slots(text) != Details) throw "this person-facing text takes another number of details";
    }
    std::string_view code;
    std::string_view text;
};

// One detail as it is filled in: a text or a number as it reads, an Error as
// its text, with its errno's name when it is the system's words alone
// (system_reason).
inline ErrorDetail person_detail(const Error& e) { return {e.text(), std::string(e.errno_name())}; }
inline ErrorDetail person_detail(std::string text) { return {std::move(text), {}}; }
inline ErrorDetail person_detail(std::string_view text) { return {std::string(text), {}}; }
inline ErrorDetail person_detail(const char* text) { return {std::string(text), {}}; }
template <class T>
requires std::is_arithmetic_v<T> ErrorDetail person_detail(T value) { return {fmt::to_string(value), {}}; }

template <class... D>
Error person_error(std::type_identity_t<PersonCode<sizeof...(D)>> code, D&&... details) {
    return row_error(code.code, code.text, std::vector<ErrorDetail>{person_detail(std::forward<D>(details))...});
}

// A capture failure the page handles apart, told by its kind
// (ErrorKind::TargetExited, Cancelled or Stopped). Its text is the capture
// code, the kind's name and the row's text
// ("AUDIO_CAPTURE_ERROR: target_exited: 所选软件已退出，请重新选择并启动听译"),
// and it carries the row's code and details with the kind.
Error capture_error(ErrorKind kind, const Error& row);

}  // namespace parlanto::commands
