// Texts of the listen switch and its transition states, and of the session
// panel's caption tools that the main dictionary does not hold.
import type { TextKey } from "../texts";
import type { FeatureTexts } from "../featureDictionary";

export interface ListenTexts {
  starting: string;
  startingHint: string;
  stopping: string;
  stoppingHint: string;
  startFailed: string;
  startFailedHint: string;
  /** The hint after a start that found no meeting audio to capture. */
  startFailedAudioHint: string;
  /** The hint after a start that failed on neither the connection nor the meeting audio. */
  startFailedOtherHint: string;
  stopFailed: string;
  stopFailedHint: string;
  cancel: string;
  retryStart: string;
  retryStop: string;
  listenStopFailed: string;
  listenContextFailed: string;
  history: string;
  subtitlesAndWindows: string;
  exportConversation: string;
  resizePanes: string;
  currentContextPack: string;
  contextNotInUse: string;
  appliedListenOnly: string;
  appliedSpeakOnly: string;
  notApplied: string;
}

/** The title of a listening toast: a text of this dictionary or of the main texts. */
export type ListenToastKey = keyof ListenTexts | TextKey;

const TRANSITIONS = ["starting", "stopping", "startFailed", "stopFailed"] as const;
export type ListenTransitionName = (typeof TRANSITIONS)[number];

/** The listen switch's text for a transition state; `resting` outside one or where none is given. */
export function transitionText(
  transition: unknown,
  texts: Partial<Record<ListenTransitionName, string>>,
  resting: string,
): string {
  return (TRANSITIONS as readonly unknown[]).includes(transition)
    ? (texts[transition as ListenTransitionName] ?? resting)
    : resting;
}

export const LISTEN_TEXTS: FeatureTexts<ListenTexts> = {
  en: {
    starting: "Starting listening…",
    startingHint: "Click the switch to cancel. Captions and drafts stay available.",
    stopping: "Stopping listening…",
    stoppingHint: "Waiting for confirmation. Captions and drafts stay available.",
    startFailed: "Listening did not start",
    startFailedHint: "Check the connection, then use the switch to retry.",
    startFailedAudioHint: "Check that the meeting app is open and playing audio, then use the switch to retry.",
    startFailedOtherHint: "See the message for the cause, then use the switch to retry.",
    stopFailed: "Stop is not confirmed",
    stopFailedHint: "Retry stopping with the switch. Listening will not restart automatically.",
    cancel: "Cancel starting listening",
    retryStart: "Retry starting listening",
    retryStop: "Retry stopping listening",
    listenStopFailed: "Listening could not be confirmed stopped. Try stopping again.",
    listenContextFailed: "The context pack could not be applied to listening. Restart listening to try again.",
    history: "View full conversation",
    subtitlesAndWindows: "Subtitles & windows",
    exportConversation: "Export conversation",
    resizePanes: "Resize panes",
    currentContextPack: "Current context pack",
    contextNotInUse: "Not in use",
    appliedListenOnly: "Applied to listening only",
    appliedSpeakOnly: "Applied to speaking only",
    notApplied: "Not applied",
  },
  "zh-Hans": {
    starting: "正在开始收听…",
    startingHint: "点击开关可取消。字幕和草稿会保留。",
    stopping: "正在停止收听…",
    stoppingHint: "正在等待确认。字幕和草稿会保留。",
    startFailed: "收听未能开始",
    startFailedHint: "请检查连接，然后用开关重试。",
    startFailedAudioHint: "请确认会议应用已打开并正在播放音频，然后用开关重试。",
    startFailedOtherHint: "请查看提示中的原因，然后用开关重试。",
    stopFailed: "停止尚未确认",
    stopFailedHint: "请用开关重试停止。收听不会自动重新开始。",
    cancel: "取消开始收听",
    retryStart: "重试开始收听",
    retryStop: "重试停止收听",
    listenStopFailed: "无法确认收听已停止，请再次尝试停止。",
    listenContextFailed: "上下文包未能应用到收听，请重新开始收听后再试。",
    history: "查看完整对话",
    subtitlesAndWindows: "字幕与窗口",
    exportConversation: "导出对话",
    resizePanes: "调整窗格大小",
    currentContextPack: "当前上下文包",
    contextNotInUse: "未使用",
    appliedListenOnly: "仅用于收听",
    appliedSpeakOnly: "仅用于说话",
    notApplied: "未应用",
  },
  ja: {
    starting: "聞き取りを開始しています…",
    startingHint: "スイッチをクリックするとキャンセルします。字幕と下書きは残ります。",
    stopping: "聞き取りを停止しています…",
    stoppingHint: "確認を待っています。字幕と下書きは残ります。",
    startFailed: "聞き取りを開始できませんでした",
    startFailedHint: "接続を確認してから、スイッチで再試行してください。",
    startFailedAudioHint: "会議アプリが起動して音声を再生していることを確認してから、スイッチで再試行してください。",
    startFailedOtherHint: "メッセージで原因を確認してから、スイッチで再試行してください。",
    stopFailed: "停止が確認されていません",
    stopFailedHint: "スイッチで停止を再試行してください。聞き取りは自動では再開しません。",
    cancel: "聞き取りの開始をキャンセル",
    retryStart: "聞き取りの開始を再試行",
    retryStop: "聞き取りの停止を再試行",
    listenStopFailed: "聞き取りの停止を確認できませんでした。もう一度停止してください。",
    listenContextFailed:
      "コンテキストパックを聞き取りに適用できませんでした。聞き取りを再開してもう一度お試しください。",
    history: "会話全体を表示",
    subtitlesAndWindows: "字幕とウィンドウ",
    exportConversation: "会話をエクスポート",
    resizePanes: "ペインのサイズを変更",
    currentContextPack: "現在のコンテキストパック",
    contextNotInUse: "使用していません",
    appliedListenOnly: "聞き取りのみに適用",
    appliedSpeakOnly: "発話のみに適用",
    notApplied: "適用されていません",
  },
  ko: {
    starting: "듣기를 시작하는 중…",
    startingHint: "스위치를 클릭하면 취소됩니다. 자막과 초안은 유지됩니다.",
    stopping: "듣기를 중지하는 중…",
    stoppingHint: "확인을 기다리는 중입니다. 자막과 초안은 유지됩니다.",
    startFailed: "듣기가 시작되지 않았습니다",
    startFailedHint: "연결을 확인한 뒤 스위치로 다시 시도하세요.",
    startFailedAudioHint: "회의 앱이 열려 있고 오디오를 재생 중인지 확인한 뒤 스위치로 다시 시도하세요.",
    startFailedOtherHint: "메시지에서 원인을 확인한 뒤 스위치로 다시 시도하세요.",
    stopFailed: "중지가 확인되지 않았습니다",
    stopFailedHint: "스위치로 중지를 다시 시도하세요. 듣기는 자동으로 다시 시작되지 않습니다.",
    cancel: "듣기 시작 취소",
    retryStart: "듣기 시작 다시 시도",
    retryStop: "듣기 중지 다시 시도",
    listenStopFailed: "듣기가 중지되었는지 확인할 수 없습니다. 다시 중지해 보세요.",
    listenContextFailed: "컨텍스트 팩을 듣기에 적용하지 못했습니다. 듣기를 다시 시작한 뒤 시도하세요.",
    history: "전체 대화 보기",
    subtitlesAndWindows: "자막 및 창",
    exportConversation: "대화 내보내기",
    resizePanes: "창 크기 조정",
    currentContextPack: "현재 컨텍스트 팩",
    contextNotInUse: "사용 안 함",
    appliedListenOnly: "듣기에만 적용됨",
    appliedSpeakOnly: "말하기에만 적용됨",
    notApplied: "적용되지 않음",
  },
  es: {
    starting: "Iniciando la escucha…",
    startingHint: "Pulsa el interruptor para cancelar. Los subtítulos y borradores se conservan.",
    stopping: "Deteniendo la escucha…",
    stoppingHint: "Esperando confirmación. Los subtítulos y borradores se conservan.",
    startFailed: "La escucha no se inició",
    startFailedHint: "Comprueba la conexión y vuelve a intentarlo con el interruptor.",
    startFailedAudioHint:
      "Comprueba que la app de la reunión esté abierta y reproduzca audio, y vuelve a intentarlo con el interruptor.",
    startFailedOtherHint: "Consulta la causa en el mensaje y vuelve a intentarlo con el interruptor.",
    stopFailed: "La detención no está confirmada",
    stopFailedHint: "Vuelve a detener con el interruptor. La escucha no se reiniciará sola.",
    cancel: "Cancelar el inicio de la escucha",
    retryStart: "Reintentar iniciar la escucha",
    retryStop: "Reintentar detener la escucha",
    listenStopFailed: "No se pudo confirmar que la escucha se detuviera. Intenta detenerla de nuevo.",
    listenContextFailed:
      "No se pudo aplicar el paquete de contexto a la escucha. Reinicia la escucha para intentarlo de nuevo.",
    history: "Ver la conversación completa",
    subtitlesAndWindows: "Subtítulos y ventanas",
    exportConversation: "Exportar conversación",
    resizePanes: "Cambiar el tamaño de los paneles",
    currentContextPack: "Paquete de contexto actual",
    contextNotInUse: "Sin usar",
    appliedListenOnly: "Solo se aplica a la escucha",
    appliedSpeakOnly: "Solo se aplica al habla",
    notApplied: "No se aplica",
  },
  de: {
    starting: "Zuhören wird gestartet…",
    startingHint: "Zum Abbrechen auf den Schalter klicken. Untertitel und Entwürfe bleiben erhalten.",
    stopping: "Zuhören wird beendet…",
    stoppingHint: "Warten auf Bestätigung. Untertitel und Entwürfe bleiben erhalten.",
    startFailed: "Zuhören wurde nicht gestartet",
    startFailedHint: "Verbindung prüfen und mit dem Schalter erneut versuchen.",
    startFailedAudioHint:
      "Prüfen, ob die Meeting-App geöffnet ist und Audio abspielt, dann mit dem Schalter erneut versuchen.",
    startFailedOtherHint: "Die Ursache in der Meldung prüfen und mit dem Schalter erneut versuchen.",
    stopFailed: "Beenden nicht bestätigt",
    stopFailedHint: "Mit dem Schalter erneut beenden. Das Zuhören startet nicht von selbst neu.",
    cancel: "Start des Zuhörens abbrechen",
    retryStart: "Zuhören erneut starten",
    retryStop: "Zuhören erneut beenden",
    listenStopFailed: "Das Beenden des Zuhörens wurde nicht bestätigt. Bitte erneut beenden.",
    listenContextFailed:
      "Das Kontextpaket konnte nicht auf das Zuhören angewendet werden. Starten Sie das Zuhören neu und versuchen Sie es erneut.",
    history: "Gesamtes Gespräch anzeigen",
    subtitlesAndWindows: "Untertitel & Fenster",
    exportConversation: "Gespräch exportieren",
    resizePanes: "Bereichsgröße ändern",
    currentContextPack: "Aktuelles Kontextpaket",
    contextNotInUse: "Nicht in Verwendung",
    appliedListenOnly: "Nur auf das Zuhören angewendet",
    appliedSpeakOnly: "Nur auf das Sprechen angewendet",
    notApplied: "Nicht angewendet",
  },
  fr: {
    starting: "Démarrage de l’écoute…",
    startingHint: "Cliquez sur l’interrupteur pour annuler. Les sous-titres et brouillons restent disponibles.",
    stopping: "Arrêt de l’écoute…",
    stoppingHint: "En attente de confirmation. Les sous-titres et brouillons restent disponibles.",
    startFailed: "L’écoute n’a pas démarré",
    startFailedHint: "Vérifiez la connexion, puis réessayez avec l’interrupteur.",
    startFailedAudioHint:
      "Vérifiez que l’application de réunion est ouverte et diffuse du son, puis réessayez avec l’interrupteur.",
    startFailedOtherHint: "Consultez la cause dans le message, puis réessayez avec l’interrupteur.",
    stopFailed: "Arrêt non confirmé",
    stopFailedHint: "Réessayez d’arrêter avec l’interrupteur. L’écoute ne redémarrera pas automatiquement.",
    cancel: "Annuler le démarrage de l’écoute",
    retryStart: "Réessayer de démarrer l’écoute",
    retryStop: "Réessayer d’arrêter l’écoute",
    listenStopFailed: "L’arrêt de l’écoute n’a pas pu être confirmé. Réessayez de l’arrêter.",
    listenContextFailed: "Le pack de contexte n’a pas pu être appliqué à l’écoute. Redémarrez l’écoute pour réessayer.",
    history: "Voir toute la conversation",
    subtitlesAndWindows: "Sous-titres et fenêtres",
    exportConversation: "Exporter la conversation",
    resizePanes: "Redimensionner les panneaux",
    currentContextPack: "Pack de contexte actuel",
    contextNotInUse: "Non utilisé",
    appliedListenOnly: "Appliqué à l’écoute uniquement",
    appliedSpeakOnly: "Appliqué à la parole uniquement",
    notApplied: "Non appliqué",
  },
  pt: {
    starting: "Iniciando a escuta…",
    startingHint: "Clique no interruptor para cancelar. Legendas e rascunhos continuam disponíveis.",
    stopping: "Parando a escuta…",
    stoppingHint: "Aguardando confirmação. Legendas e rascunhos continuam disponíveis.",
    startFailed: "A escuta não foi iniciada",
    startFailedHint: "Verifique a conexão e tente novamente com o interruptor.",
    startFailedAudioHint:
      "Verifique se o app da reunião está aberto e reproduzindo áudio e tente novamente com o interruptor.",
    startFailedOtherHint: "Veja a causa na mensagem e tente novamente com o interruptor.",
    stopFailed: "Parada não confirmada",
    stopFailedHint: "Tente parar novamente com o interruptor. A escuta não será reiniciada automaticamente.",
    cancel: "Cancelar o início da escuta",
    retryStart: "Tentar iniciar a escuta novamente",
    retryStop: "Tentar parar a escuta novamente",
    listenStopFailed: "Não foi possível confirmar que a escuta parou. Tente parar novamente.",
    listenContextFailed:
      "Não foi possível aplicar o pacote de contexto à escuta. Reinicie a escuta para tentar novamente.",
    history: "Ver a conversa completa",
    subtitlesAndWindows: "Legendas e janelas",
    exportConversation: "Exportar conversa",
    resizePanes: "Redimensionar painéis",
    currentContextPack: "Pacote de contexto atual",
    contextNotInUse: "Não está em uso",
    appliedListenOnly: "Aplicado somente à escuta",
    appliedSpeakOnly: "Aplicado somente à fala",
    notApplied: "Não aplicado",
  },
};
