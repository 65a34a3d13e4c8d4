// Error texts from the native side as a person reads them. The native texts
// this UI knows are shown in the UI language; a code ("AUDIO_ROUTE_UNAVAILABLE: …",
// "AUDIO_DEVICE_ENUM_TIMEOUT") or a developer's text ("process tap unavailable")
// reads as the person's text of the runtime problem it stands for, with the
// native text itself behind "Details". Other texts pass through unchanged.
import type { UiLanguage } from "../languages/languages";
import { buildUiTexts } from "../i18n/texts";
import { redactDiagnosticText } from "./redaction";
import { normalizeRuntimeError, type RuntimeErrorCode, type RuntimeErrorService } from "./runtimeErrors";

type Translations = { en: string; ja: string; ko: string; de: string };

/** Known native texts; "{}" stands for a detail carried over as it is. */
const KNOWN: Array<[string, Translations]> = [
  ["语音录音已在进行中", { en: "A voice recording is already in progress.", ja: "音声の録音はすでに進行中です。", ko: "음성 녹음이 이미 진행 중입니다.", de: "Eine Sprachaufnahme läuft bereits." }],
  ["语音录音正在进行中", { en: "A voice recording is already in progress.", ja: "音声の録音はすでに進行中です。", ko: "음성 녹음이 이미 진행 중입니다.", de: "Eine Sprachaufnahme läuft bereits." }],
  ["没有正在进行的语音录音", { en: "No voice recording is in progress.", ja: "進行中の音声録音はありません。", ko: "진행 중인 음성 녹음이 없습니다.", de: "Es läuft keine Sprachaufnahme." }],
  ["语音操作已取消", { en: "The voice action was cancelled.", ja: "音声操作はキャンセルされました。", ko: "음성 작업이 취소되었습니다.", de: "Die Sprachaktion wurde abgebrochen." }],
  ["听管道未运行，请先启动", { en: "Listening is not running. Start it first.", ja: "聞き取りが動作していません。先に開始してください。", ko: "듣기가 실행 중이 아닙니다. 먼저 시작하세요.", de: "Zuhören läuft nicht. Starten Sie es zuerst." }],
  ["听管道处理会话未运行，请重新启动", { en: "The listening session is not running. Start it again.", ja: "聞き取りのセッションが動作していません。もう一度開始してください。", ko: "듣기 세션이 실행 중이 아닙니다. 다시 시작하세요.", de: "Die Zuhör-Sitzung läuft nicht. Starten Sie sie erneut." }],
  ["说管道已在运行", { en: "Speaking is already running.", ja: "発話はすでに動作中です。", ko: "말하기가 이미 실행 중입니다.", de: "Sprechen läuft bereits." }],
  ["实时说管道正在运行，请先停止后再录音", { en: "Live speaking is running. Stop it before recording.", ja: "ライブ発話が動作中です。録音の前に停止してください。", ko: "실시간 말하기가 실행 중입니다. 녹음 전에 중지하세요.", de: "Live-Sprechen läuft. Beenden Sie es vor der Aufnahme." }],
  ["没有识别到语音，请靠近麦克风后重试", { en: "No speech was recognised. Move closer to the microphone and try again.", ja: "音声を認識できませんでした。マイクに近づいてもう一度お試しください。", ko: "음성을 인식하지 못했습니다. 마이크에 가까이 대고 다시 시도하세요.", de: "Keine Sprache erkannt. Gehen Sie näher ans Mikrofon und versuchen Sie es erneut." }],
  ["翻译结果为空，请重试", { en: "The translation came back empty. Try again.", ja: "翻訳結果が空でした。もう一度お試しください。", ko: "번역 결과가 비어 있습니다. 다시 시도하세요.", de: "Die Übersetzung war leer. Versuchen Sie es erneut." }],
  ["没有可翻译的原文", { en: "There is no text to translate.", ja: "翻訳する原文がありません。", ko: "번역할 원문이 없습니다.", de: "Es gibt keinen Text zum Übersetzen." }],
  ["请输入要翻译的文本", { en: "Enter the text to translate.", ja: "翻訳するテキストを入力してください。", ko: "번역할 텍스트를 입력하세요.", de: "Geben Sie den zu übersetzenden Text ein." }],
  ["发送文本不能为空", { en: "The text to send cannot be empty.", ja: "送信するテキストを空にはできません。", ko: "보낼 텍스트는 비워 둘 수 없습니다.", de: "Der zu sendende Text darf nicht leer sein." }],
  ["未能生成音频", { en: "No audio could be generated.", ja: "音声を生成できませんでした。", ko: "오디오를 생성하지 못했습니다.", de: "Es konnte kein Audio erzeugt werden." }],
  ["没有可用的默认输出设备", { en: "No default output device is available.", ja: "使用できる既定の出力デバイスがありません。", ko: "사용할 수 있는 기본 출력 장치가 없습니다.", de: "Kein Standard-Ausgabegerät verfügbar." }],
  ["没有可用的默认输入设备", { en: "No default input device is available.", ja: "使用できる既定の入力デバイスがありません。", ko: "사용할 수 있는 기본 입력 장치가 없습니다.", de: "Kein Standard-Eingabegerät verfügbar." }],
  ["找不到输入设备: {}", { en: "Input device not found: {}", ja: "入力デバイスが見つかりません: {}", ko: "입력 장치를 찾을 수 없습니다: {}", de: "Eingabegerät nicht gefunden: {}" }],
  ["Parlanto Microphone 已被另一个应用实例占用", { en: "Parlanto Microphone is in use by another instance of the app.", ja: "Parlanto Microphone は別のアプリのインスタンスが使用中です。", ko: "Parlanto Microphone을 다른 앱 인스턴스가 사용 중입니다.", de: "Parlanto Microphone wird von einer anderen Instanz der App verwendet." }],
  ["说方向录音源不能选择应用虚拟麦克风，请选择真实麦克风", { en: "Your speech cannot be recorded from the app's virtual microphone. Choose a real microphone.", ja: "アプリの仮想マイクからは録音できません。実際のマイクを選んでください。", ko: "앱의 가상 마이크로는 녹음할 수 없습니다. 실제 마이크를 선택하세요.", de: "Vom virtuellen Mikrofon der App kann nicht aufgenommen werden. Wählen Sie ein echtes Mikrofon." }],
  ["系统默认麦克风当前是虚拟麦克风，请在系统声音输入中选择真实麦克风", { en: "The system's default microphone is a virtual one. Choose a real microphone in the system's sound input.", ja: "システムの既定のマイクが仮想マイクです。システムのサウンド入力で実際のマイクを選んでください。", ko: "시스템 기본 마이크가 가상 마이크입니다. 시스템 사운드 입력에서 실제 마이크를 선택하세요.", de: "Das Standardmikrofon des Systems ist virtuell. Wählen Sie in der Toneingabe des Systems ein echtes Mikrofon." }],
  ["所选会议音频进程未运行或尚未使用音频: {}", { en: "The chosen meeting app is not running or not playing audio yet: {}", ja: "選んだ会議アプリが起動していないか、まだ音声を再生していません: {}", ko: "선택한 회의 앱이 실행 중이 아니거나 아직 오디오를 재생하지 않습니다: {}", de: "Die gewählte Meeting-App läuft nicht oder gibt noch kein Audio aus: {}" }],
  ["未发现可捕获的 Zoom、Teams 或浏览器音频进程", { en: "No Zoom, Teams or browser audio to capture was found.", ja: "取り込める Zoom、Teams またはブラウザーの音声が見つかりません。", ko: "캡처할 Zoom, Teams 또는 브라우저 오디오를 찾지 못했습니다.", de: "Kein Zoom-, Teams- oder Browser-Audio zum Aufnehmen gefunden." }],
  ["所选软件已退出，请重新选择并启动听译", { en: "The chosen app has quit. Choose it again and start listening.", ja: "選んだアプリが終了しました。もう一度選んで聞き取りを開始してください。", ko: "선택한 앱이 종료되었습니다. 다시 선택하고 듣기를 시작하세요.", de: "Die gewählte App wurde beendet. Wählen Sie sie erneut und starten Sie das Zuhören." }],
  ["请重新启动听译", { en: "Start listening again.", ja: "聞き取りをもう一度開始してください。", ko: "듣기를 다시 시작하세요.", de: "Starten Sie das Zuhören erneut." }],
  ["听译启动已被停止或替换", { en: "Starting to listen was stopped or replaced.", ja: "聞き取りの開始が停止または置き換えられました。", ko: "듣기 시작이 중지되었거나 대체되었습니다.", de: "Der Start des Zuhörens wurde gestoppt oder ersetzt." }],
  ["捕获启动已取消", { en: "Starting the capture was cancelled.", ja: "取り込みの開始はキャンセルされました。", ko: "캡처 시작이 취소되었습니다.", de: "Der Start der Aufnahme wurde abgebrochen." }],
  ["状态查询失败", { en: "The status check failed.", ja: "状態の確認に失敗しました。", ko: "상태 확인에 실패했습니다.", de: "Die Statusabfrage ist fehlgeschlagen." }],
  ["导出文件失败 {}: {}", { en: "Could not export the file {}: {}", ja: "ファイルを書き出せませんでした {}: {}", ko: "파일을 내보내지 못했습니다 {}: {}", de: "Die Datei konnte nicht exportiert werden {}: {}" }],
  ["不支持的导出格式: {}", { en: "This export format is not supported: {}", ja: "この書き出し形式には対応していません: {}", ko: "지원하지 않는 내보내기 형식입니다: {}", de: "Dieses Exportformat wird nicht unterstützt: {}" }],
  ["导出路径必须是 .{} 文件", { en: "The export must be saved as a .{} file.", ja: "書き出し先は .{} ファイルにしてください。", ko: "내보내기 파일은 .{} 파일이어야 합니다.", de: "Der Export muss als .{}-Datei gespeichert werden." }],
  ["文件不存在: {}", { en: "The file does not exist: {}", ja: "ファイルがありません: {}", ko: "파일이 없습니다: {}", de: "Die Datei existiert nicht: {}" }],
  ["打开文件失败: {}", { en: "Could not open the file: {}", ja: "ファイルを開けませんでした: {}", ko: "파일을 열지 못했습니다: {}", de: "Die Datei konnte nicht geöffnet werden: {}" }],
  ["定位文件失败: {}", { en: "Could not show the file: {}", ja: "ファイルの場所を表示できませんでした: {}", ko: "파일 위치를 표시하지 못했습니다: {}", de: "Die Datei konnte nicht angezeigt werden: {}" }],
  ["删除文件失败 {}: {}", { en: "Could not delete the file {}: {}", ja: "ファイルを削除できませんでした {}: {}", ko: "파일을 삭제하지 못했습니다 {}: {}", de: "Die Datei konnte nicht gelöscht werden {}: {}" }],
  ["只允许操作 Markdown 字幕文件", { en: "Only Markdown transcript files can be used.", ja: "使用できるのは Markdown の記録ファイルだけです。", ko: "Markdown 기록 파일만 사용할 수 있습니다.", de: "Nur Markdown-Protokolldateien können verwendet werden." }],
  ["字幕文件名无效", { en: "The transcript file name is not valid.", ja: "記録ファイルの名前が無効です。", ko: "기록 파일 이름이 올바르지 않습니다.", de: "Der Name der Protokolldatei ist ungültig." }],
  ["写入字幕文件失败", { en: "Could not write the transcript file.", ja: "記録ファイルに書き込めませんでした。", ko: "기록 파일에 쓰지 못했습니다.", de: "Die Protokolldatei konnte nicht geschrieben werden." }],
  ["不支持的记录留存天数", { en: "This retention period is not supported.", ja: "この保存期間には対応していません。", ko: "지원하지 않는 보관 기간입니다.", de: "Diese Aufbewahrungsdauer wird nicht unterstützt." }],
  ["保存记录留存设置失败: {}", { en: "Could not save the retention setting: {}", ja: "保存期間の設定を保存できませんでした: {}", ko: "보관 기간 설정을 저장하지 못했습니다: {}", de: "Die Aufbewahrungseinstellung konnte nicht gespeichert werden: {}" }],
  ["设备枚举任务失败: {}", { en: "Could not read the audio devices: {}", ja: "オーディオデバイスを読み取れませんでした: {}", ko: "오디오 장치를 읽지 못했습니다: {}", de: "Die Audiogeräte konnten nicht gelesen werden: {}" }],
  ["没有可用的 CoreAudio 输出设备", { en: "No audio output device is available.", ja: "使用できる音声出力デバイスがありません。", ko: "사용할 수 있는 오디오 출력 장치가 없습니다.", de: "Kein Audio-Ausgabegerät verfügbar." }],
  ["无法启动任何 CoreAudio 输出设备: {}", { en: "No audio output device could be started: {}", ja: "音声出力デバイスを開始できませんでした: {}", ko: "오디오 출력 장치를 시작하지 못했습니다: {}", de: "Kein Audio-Ausgabegerät konnte gestartet werden: {}" }],
  ["播放任务执行失败: {}", { en: "Playback failed: {}", ja: "再生に失敗しました: {}", ko: "재생에 실패했습니다: {}", de: "Die Wiedergabe ist fehlgeschlagen: {}" }],
  ["WAV 音频过长", { en: "The audio is too long.", ja: "音声が長すぎます。", ko: "오디오가 너무 깁니다.", de: "Das Audio ist zu lang." }],
  ["不支持的目标语言：{}", { en: "This target language is not supported: {}", ja: "この翻訳先の言語には対応していません: {}", ko: "지원하지 않는 대상 언어입니다: {}", de: "Diese Zielsprache wird nicht unterstützt: {}" }],
  ["语音生成异常：{}（可能因输入过短触发模型循环重复）。请重试或调整输入。", { en: "Voice generation went wrong: {} (a very short text can make the model repeat itself). Try again or change the text.", ja: "音声の生成に問題がありました: {}（入力が短すぎるとモデルが繰り返すことがあります）。もう一度試すか、入力を変えてください。", ko: "음성 생성에 문제가 생겼습니다: {} (입력이 너무 짧으면 모델이 반복할 수 있습니다). 다시 시도하거나 입력을 바꾸세요.", de: "Die Spracherzeugung ist fehlgeschlagen: {} (ein sehr kurzer Text kann das Modell zum Wiederholen bringen). Versuchen Sie es erneut oder ändern Sie den Text." }],
  ["Parlanto Microphone 初始化任务失败: {}", { en: "Parlanto Microphone could not be prepared: {}", ja: "Parlanto Microphone を準備できませんでした: {}", ko: "Parlanto Microphone을 준비하지 못했습니다: {}", de: "Parlanto Microphone konnte nicht vorbereitet werden: {}" }],
  ["需要先同意保存会议记录", { en: "Agree to saving meeting records first.", ja: "先に会議記録の保存に同意してください。", ko: "먼저 회의 기록 저장에 동의하세요.", de: "Stimmen Sie zuerst dem Speichern von Besprechungsprotokollen zu." }],
];

/** Texts meant for developers, not people. */
const DEVELOPER_TEXT = /\b(lock error|poisoned|panicked|unwrap|null pointer|stack trace|OSStatus)\b/i;

/** Words that mark a sentence as English (none is a word of the other UI languages written in Latin letters). */
const ENGLISH_WORDS = /\b(the|is|are|not|failed|cannot|could|unavailable|running|did|does)\b/i;

/**
 * A developer's text: English that starts in lower case ("process tap
 * unavailable", "failed to create …"), a technical term, or, in a UI of
 * another language, an English sentence (the native side writes the texts
 * meant for people in its own language).
 */
function isDeveloperText(text: string, language: UiLanguage): boolean {
  if (DEVELOPER_TEXT.test(text) || /^[a-z][\x20-\x7e]*$/.test(text)) return true;
  return language !== "en" && /^[\x20-\x7e]+$/.test(text) && ENGLISH_WORDS.test(text);
}

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const PATTERNS = KNOWN.map(([native, t]) => ({ re: new RegExp(`^${native.split("{}").map(escape).join("(.+)")}$`), t }));

/** The known native text in the UI language, or null when this UI does not know it. */
function translateKnown(text: string, language: UiLanguage): string | null {
  for (const { re, t } of PATTERNS) {
    const m = text.match(re);
    if (!m) continue;
    if (language === "zh-Hans") return text;
    const target = (t as Record<string, string>)[language] ?? t.en;
    let i = 1;
    return target.replace(/\{\}/g, () => m[i++] ?? "");
  }
  return null;
}

/** Where the text came from, as far as the caller knows: it decides what a bare code stands for. */
export type ErrorArea = RuntimeErrorService;

export interface HumanError {
  /** What the person reads first. */
  text: string;
  /** The code or developer text, for "Details"; absent when there is none. */
  details?: string;
  /** The runtime problem the text was read as, when it was not a person's text. */
  code?: RuntimeErrorCode;
  /** That problem's title, for a line that stands alone. */
  title?: string;
}

const copies = new Map<UiLanguage, Record<string, Record<string, string> | undefined>>();
/** The runtime problem's title or message in the UI language. */
export function runtimeProblemText(code: RuntimeErrorCode, language: UiLanguage, part: "title" | "message" = "message"): string {
  let copy = copies.get(language);
  if (!copy) {
    copy = (buildUiTexts(language).runtimeErrorCopy ?? {}) as Record<string, Record<string, string> | undefined>;
    copies.set(language, copy);
  }
  return copy[code]?.[part] ?? copy.UNKNOWN_REMOTE_ERROR?.[part] ?? "";
}

/** Splits a native error text into the person's text and details, in the UI language. */
export function humanError(message: string, language: UiLanguage, area?: ErrorArea): HumanError {
  const raw = message.trim();
  const coded = raw.match(/^([A-Z][A-Z0-9_]{2,})(?::\s*([a-z][a-z_]*)(?=:))?(?::\s*(.*))?$/s);
  const rest = coded ? (coded[3] ?? "").trim() : raw;
  const known = rest ? translateKnown(rest, language) : null;
  if (known !== null) {
    if (!coded) return { text: known };
    return { text: known, details: coded[2] ? `${coded[1]}: ${coded[2]}` : coded[1] };
  }
  if (!coded && !isDeveloperText(raw, language)) return { text: raw };
  const entry = normalizeRuntimeError({ message: raw, code: coded?.[1], stage: coded ? coded[1] : raw, service: area }, 0);
  return {
    text: runtimeProblemText(entry.code, language),
    details: redactDiagnosticText(raw),
    code: entry.code,
    title: runtimeProblemText(entry.code, language, "title"),
  };
}
