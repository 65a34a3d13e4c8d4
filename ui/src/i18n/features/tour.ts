// The tour dictionary. The steps named after the frame's own labels take them
// from the workspace dictionary.
import type { FeatureTexts } from "../featureDictionary";

export interface TourTexts {
  audioBody: string;
  listenTitle: string;
  replyTitle: string;
  replyBody: string;
  layoutBody: string;
  floatingBody: string;
  settingsTitle: string;
  settingsBody: string;
  /** Back to the previous step. */
  back: string;
}

export const TOUR_TEXTS: FeatureTexts<TourTexts> = {
  en: {
    audioBody: "Check your microphone, the meeting audio and the {meetingMicDeviceName} device here before you start.",
    listenTitle: "Understand others",
    replyTitle: "Reply to others",
    replyBody: "Type or speak your reply; it is translated and spoken into the meeting in the other party's language.",
    layoutBody: "Switch between stacked and side-by-side panes.",
    floatingBody: "Move the conversation into a floating window that stays above your meeting.",
    settingsTitle: "Settings and voice",
    settingsBody: "Choose the app language, voices and audio devices, and view this guide again.",
    back: "Back",
  },
  "zh-Hans": {
    audioBody: "开始前，在这里检查麦克风、会议音频和 {meetingMicDeviceName} 设备。",
    listenTitle: "听懂对方",
    replyTitle: "回复对方",
    replyBody: "输入或说出你的回复；它会被翻译成对方的语言并在会议中播放。",
    layoutBody: "在上下排列和左右并排之间切换。",
    floatingBody: "把对话移到悬浮窗口中，让它始终位于会议上方。",
    settingsTitle: "设置与声音",
    settingsBody: "选择应用语言、声音和音频设备，也可以再次查看本指南。",
    back: "上一步",
  },
  ja: {
    audioBody: "開始前に、ここでマイク、会議の音声、{meetingMicDeviceName} デバイスを確認してください。",
    listenTitle: "相手を理解する",
    replyTitle: "相手に返答する",
    replyBody: "返答を入力するか話してください。相手の言語に翻訳され、会議で読み上げられます。",
    layoutBody: "上下表示と左右表示を切り替えます。",
    floatingBody: "会話を会議の上に表示されるフローティングウィンドウに移動します。",
    settingsTitle: "設定と音声",
    settingsBody: "アプリの言語、音声、オーディオデバイスを選び、このガイドをもう一度表示できます。",
    back: "戻る",
  },
  ko: {
    audioBody: "시작하기 전에 여기에서 마이크, 회의 오디오, {meetingMicDeviceName} 장치를 확인하세요.",
    listenTitle: "상대방 이해하기",
    replyTitle: "상대방에게 답하기",
    replyBody: "답변을 입력하거나 말하세요. 상대방의 언어로 번역되어 회의에서 재생됩니다.",
    layoutBody: "위아래 배치와 나란히 배치를 전환합니다.",
    floatingBody: "대화를 회의 위에 떠 있는 창으로 옮깁니다.",
    settingsTitle: "설정 및 음성",
    settingsBody: "앱 언어, 음성, 오디오 장치를 선택하고 이 안내를 다시 볼 수 있습니다.",
    back: "이전",
  },
  es: {
    audioBody:
      "Antes de empezar, revisa aquí tu micrófono, el audio de la reunión y el dispositivo {meetingMicDeviceName}.",
    listenTitle: "Entender a los demás",
    replyTitle: "Responder a los demás",
    replyBody: "Escribe o di tu respuesta; se traduce y se reproduce en la reunión en el idioma de la otra parte.",
    layoutBody: "Cambia entre paneles apilados y en paralelo.",
    floatingBody: "Mueve la conversación a una ventana flotante que queda sobre tu reunión.",
    settingsTitle: "Ajustes y voz",
    settingsBody: "Elige el idioma de la app, las voces y los dispositivos de audio, y vuelve a ver esta guía.",
    back: "Atrás",
  },
  de: {
    audioBody: "Prüfen Sie hier vor dem Start Ihr Mikrofon, den Meeting-Ton und das Gerät {meetingMicDeviceName}.",
    listenTitle: "Andere verstehen",
    replyTitle: "Anderen antworten",
    replyBody:
      "Tippen oder sprechen Sie Ihre Antwort; sie wird übersetzt und im Meeting in der Sprache der Gegenseite abgespielt.",
    layoutBody: "Wechseln Sie zwischen übereinander und nebeneinander angeordneten Bereichen.",
    floatingBody: "Verschieben Sie das Gespräch in ein schwebendes Fenster über Ihrem Meeting.",
    settingsTitle: "Einstellungen und Stimme",
    settingsBody: "Wählen Sie App-Sprache, Stimmen und Audiogeräte und sehen Sie sich diese Anleitung erneut an.",
    back: "Zurück",
  },
  fr: {
    audioBody:
      "Avant de commencer, vérifiez ici votre microphone, le son de la réunion et le périphérique {meetingMicDeviceName}.",
    listenTitle: "Comprendre les autres",
    replyTitle: "Répondre aux autres",
    replyBody:
      "Tapez ou dites votre réponse ; elle est traduite et diffusée dans la réunion dans la langue de l’autre partie.",
    layoutBody: "Passez des volets empilés aux volets côte à côte.",
    floatingBody: "Déplacez la conversation dans une fenêtre flottante qui reste au-dessus de votre réunion.",
    settingsTitle: "Réglages et voix",
    settingsBody: "Choisissez la langue de l’app, les voix et les périphériques audio, et revoyez ce guide.",
    back: "Retour",
  },
  pt: {
    audioBody:
      "Antes de começar, verifique aqui o microfone, o áudio da reunião e o dispositivo {meetingMicDeviceName}.",
    listenTitle: "Entender os outros",
    replyTitle: "Responder aos outros",
    replyBody: "Digite ou fale sua resposta; ela é traduzida e reproduzida na reunião no idioma da outra parte.",
    layoutBody: "Alterne entre painéis empilhados e lado a lado.",
    floatingBody: "Mova a conversa para uma janela flutuante que fica sobre a sua reunião.",
    settingsTitle: "Configurações e voz",
    settingsBody: "Escolha o idioma do app, as vozes e os dispositivos de áudio, e veja este guia novamente.",
    back: "Voltar",
  },
};
