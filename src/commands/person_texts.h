#pragma once
// The native texts that reach a person (a command's error answer the page
// shows, the message of a "realtime-error"), one row each: a stable code and
// the text as the windows receive it, "{}" standing for a detail filled in
// where the text is made. The page knows each text by its code: the catalogue
// is generated for it (parlanto-grants-dump --write ui writes
// ui/src/shell/personTexts.generated.ts), its translations are keyed by the
// code, and it finds the code of an incoming text through the generated
// catalogue.
//
// Code takes a text by its code, checked when it compiles:
//   return err(std::string(commands::person_text("NO_DEFAULT_INPUT")));
//   return err(fmt::format(commands::person_text("INPUT_DEVICE_NOT_FOUND"), name));
// so a text is written once, here; rewording it changes the generated
// catalogue (its --check fails until it is regenerated) and keeps its code.
#include <string_view>

namespace parlanto::commands {

struct PersonText {
    std::string_view code;  // upper case, stable: the page's key
    std::string_view text;  // as sent; "{}" for a detail
};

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
    {"EXPORT_FORMAT_UNSUPPORTED", "不支持的导出格式: {}"},
    {"EXPORT_EXTENSION_MISMATCH", "导出路径必须是 .{} 文件"},
    {"FILE_NOT_FOUND", "文件不存在: {}"},
    {"FILE_OPEN_FAILED", "打开文件失败: {}"},
    {"FILE_REVEAL_FAILED", "定位文件失败: {}"},
    {"FILE_DELETE_FAILED", "删除文件失败 {}: {}"},
    {"TRANSCRIPT_NOT_MARKDOWN", "只允许操作 Markdown 字幕文件"},
    {"TRANSCRIPT_NAME_INVALID", "字幕文件名无效"},
    {"TRANSCRIPT_WRITE_FAILED", "写入字幕文件失败"},
    {"RETENTION_UNSUPPORTED", "不支持的记录留存天数"},
    {"RETENTION_SAVE_FAILED", "保存记录留存设置失败: {}"},
};

// The text of `code`; a code that is not in the catalogue does not compile.
consteval std::string_view person_text(std::string_view code) {
    for (const auto& t : kPersonTexts)
        if (t.code == code) return t.text;
    throw "no person-facing text has this code";
}

}  // namespace parlanto::commands
