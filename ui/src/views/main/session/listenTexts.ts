// Texts of the listen switch and its transition states.
import type { UiLanguage } from "../../../i18n/languages";

export interface ListenTexts {
  listenSwitch: string;
  starting: string;
  stopping: string;
  startFailed: string;
  stopFailed: string;
  showEarlier: string;
  listenStopFailed: string;
  listenContextFailed: string;
}

export const LISTEN_TEXTS: Record<UiLanguage, ListenTexts> = {
  en: {
    listenSwitch: "Translate meeting audio",
    starting: "Starting…",
    stopping: "Stopping…",
    startFailed: "Could not start",
    stopFailed: "Stop not confirmed",
    showEarlier: "Show earlier",
    listenStopFailed: "Listening could not be confirmed stopped. Try stopping again.",
    listenContextFailed: "The context pack could not be applied to listening. Restart listening to try again.",
  },
  "zh-Hans": {
    listenSwitch: "翻译会议音频",
    starting: "正在启动…",
    stopping: "正在停止…",
    startFailed: "无法启动",
    stopFailed: "未确认停止",
    showEarlier: "显示更早内容",
    listenStopFailed: "无法确认收听已停止，请再次尝试停止。",
    listenContextFailed: "上下文包未能应用到收听，请重新开始收听后再试。",
  },
  ja: {
    listenSwitch: "会議の音声を翻訳",
    starting: "開始しています…",
    stopping: "停止しています…",
    startFailed: "開始できませんでした",
    stopFailed: "停止を確認できません",
    showEarlier: "以前の内容を表示",
    listenStopFailed: "聞き取りの停止を確認できませんでした。もう一度停止してください。",
    listenContextFailed: "コンテキストパックを聞き取りに適用できませんでした。聞き取りを再開してもう一度お試しください。",
  },
  ko: {
    listenSwitch: "회의 오디오 번역",
    starting: "시작하는 중…",
    stopping: "중지하는 중…",
    startFailed: "시작할 수 없음",
    stopFailed: "중지 확인 안 됨",
    showEarlier: "이전 내용 보기",
    listenStopFailed: "듣기가 중지되었는지 확인할 수 없습니다. 다시 중지해 보세요.",
    listenContextFailed: "컨텍스트 팩을 듣기에 적용할 수 없습니다. 듣기를 다시 시작한 후 시도하세요.",
  },
  es: {
    listenSwitch: "Traducir el audio de la reunión",
    starting: "Iniciando…",
    stopping: "Deteniendo…",
    startFailed: "No se pudo iniciar",
    stopFailed: "Detención no confirmada",
    showEarlier: "Mostrar anteriores",
    listenStopFailed: "No se pudo confirmar que la escucha se detuvo. Intenta detenerla de nuevo.",
    listenContextFailed: "No se pudo aplicar el paquete de contexto a la escucha. Reinicia la escucha para intentarlo de nuevo.",
  },
  de: {
    listenSwitch: "Meeting-Audio übersetzen",
    starting: "Wird gestartet…",
    stopping: "Wird beendet…",
    startFailed: "Start fehlgeschlagen",
    stopFailed: "Beenden nicht bestätigt",
    showEarlier: "Frühere anzeigen",
    listenStopFailed: "Das Beenden des Zuhörens konnte nicht bestätigt werden. Bitte erneut beenden.",
    listenContextFailed: "Das Kontextpaket konnte nicht auf das Zuhören angewendet werden. Starte das Zuhören neu und versuche es erneut.",
  },
  fr: {
    listenSwitch: "Traduire l'audio de la réunion",
    starting: "Démarrage…",
    stopping: "Arrêt…",
    startFailed: "Démarrage impossible",
    stopFailed: "Arrêt non confirmé",
    showEarlier: "Afficher les précédents",
    listenStopFailed: "L'arrêt de l'écoute n'a pas pu être confirmé. Réessayez de l'arrêter.",
    listenContextFailed: "Le pack de contexte n'a pas pu être appliqué à l'écoute. Relancez l'écoute pour réessayer.",
  },
  pt: {
    listenSwitch: "Traduzir o áudio da reunião",
    starting: "Iniciando…",
    stopping: "Parando…",
    startFailed: "Não foi possível iniciar",
    stopFailed: "Parada não confirmada",
    showEarlier: "Mostrar anteriores",
    listenStopFailed: "Não foi possível confirmar que a escuta parou. Tente parar novamente.",
    listenContextFailed: "O pacote de contexto não pôde ser aplicado à escuta. Reinicie a escuta para tentar novamente.",
  },
};
