// The settings dictionary (the settings page and dialog; the "App updates" row
// keeps its own texts beside the updater) and the download dictionary (the row
// that opens the website's download page).
import type { FeatureTexts } from "../featureDictionary";

export interface SettingsTexts {
  guide: string;
  guideHint: string;
  replay: string;
  runningVersion: string;
  devices: string;
  deviceHint: string;
  voiceHint: string;
  defaultSpeed: string;
  advancedAudio: string;
  appearance: string;
  settingsNavigation: string;
}

export const SETTINGS_TEXTS: FeatureTexts<SettingsTexts> = {
  en: {
    guide: "Getting started",
    guideHint: "Walk through the workspace once more.",
    replay: "View guide again",
    runningVersion: "Parlanto {version}",
    devices: "Devices",
    deviceHint: "Check the meeting microphone, your microphone and what you hear in meeting preparation.",
    voiceHint: "The voice that speaks your translated replies in the meeting.",
    defaultSpeed: "Default speech speed",
    advancedAudio: "Advanced audio",
    appearance: "Subtitles & windows",
    settingsNavigation: "Settings sections",
  },
  "zh-Hans": {
    guide: "入门",
    guideHint: "再浏览一遍工作区。",
    replay: "再次查看指南",
    runningVersion: "Parlanto {version}",
    devices: "设备",
    deviceHint: "在会议准备中检查会议麦克风、你的麦克风和你听到的声音。",
    voiceHint: "在会议中朗读你的翻译回复的声音。",
    defaultSpeed: "默认语速",
    advancedAudio: "高级音频",
    appearance: "字幕与窗口",
    settingsNavigation: "设置分区",
  },
  ja: {
    guide: "はじめに",
    guideHint: "ワークスペースをもう一度案内します。",
    replay: "ガイドをもう一度見る",
    runningVersion: "Parlanto {version}",
    devices: "デバイス",
    deviceHint: "会議の準備で、会議用マイク、自分のマイク、聞こえる音声を確認します。",
    voiceHint: "翻訳した返答を会議で読み上げる音声です。",
    defaultSpeed: "既定の読み上げ速度",
    advancedAudio: "詳細なオーディオ設定",
    appearance: "字幕とウィンドウ",
    settingsNavigation: "設定の項目",
  },
  ko: {
    guide: "시작하기",
    guideHint: "작업 공간을 한 번 더 둘러봅니다.",
    replay: "가이드 다시 보기",
    runningVersion: "Parlanto {version}",
    devices: "장치",
    deviceHint: "회의 준비에서 회의 마이크, 내 마이크, 들리는 소리를 확인하세요.",
    voiceHint: "번역된 답변을 회의에서 읽어 주는 음성입니다.",
    defaultSpeed: "기본 말하기 속도",
    advancedAudio: "고급 오디오",
    appearance: "자막 및 창",
    settingsNavigation: "설정 항목",
  },
  es: {
    guide: "Primeros pasos",
    guideHint: "Recorre de nuevo el espacio de trabajo.",
    replay: "Ver la guía de nuevo",
    runningVersion: "Parlanto {version}",
    devices: "Dispositivos",
    deviceHint: "Comprueba el micrófono de la reunión, tu micrófono y lo que oyes en la preparación de la reunión.",
    voiceHint: "La voz que dice tus respuestas traducidas en la reunión.",
    defaultSpeed: "Velocidad de voz predeterminada",
    advancedAudio: "Audio avanzado",
    appearance: "Subtítulos y ventanas",
    settingsNavigation: "Secciones de ajustes",
  },
  de: {
    guide: "Erste Schritte",
    guideHint: "Gehen Sie den Arbeitsbereich noch einmal durch.",
    replay: "Anleitung erneut ansehen",
    runningVersion: "Parlanto {version}",
    devices: "Geräte",
    deviceHint: "Prüfen Sie in der Meeting-Vorbereitung das Meeting-Mikrofon, Ihr Mikrofon und was Sie hören.",
    voiceHint: "Die Stimme, die Ihre übersetzten Antworten im Meeting spricht.",
    defaultSpeed: "Standard-Sprechgeschwindigkeit",
    advancedAudio: "Erweitertes Audio",
    appearance: "Untertitel & Fenster",
    settingsNavigation: "Einstellungsbereiche",
  },
  fr: {
    guide: "Prise en main",
    guideHint: "Parcourez à nouveau l’espace de travail.",
    replay: "Revoir le guide",
    runningVersion: "Parlanto {version}",
    devices: "Périphériques",
    deviceHint: "Vérifiez le micro de réunion, votre micro et ce que vous entendez dans la préparation de réunion.",
    voiceHint: "La voix qui prononce vos réponses traduites dans la réunion.",
    defaultSpeed: "Vitesse de parole par défaut",
    advancedAudio: "Audio avancé",
    appearance: "Sous-titres et fenêtres",
    settingsNavigation: "Sections des réglages",
  },
  pt: {
    guide: "Primeiros passos",
    guideHint: "Percorra o espaço de trabalho mais uma vez.",
    replay: "Ver o guia novamente",
    runningVersion: "Parlanto {version}",
    devices: "Dispositivos",
    deviceHint: "Verifique o microfone da reunião, seu microfone e o que você ouve na preparação da reunião.",
    voiceHint: "A voz que fala suas respostas traduzidas na reunião.",
    defaultSpeed: "Velocidade de fala padrão",
    advancedAudio: "Áudio avançado",
    appearance: "Legendas e janelas",
    settingsNavigation: "Seções das configurações",
  },
};

export interface DownloadTexts {
  title: string;
  platforms: string;
  open: string;
}

export const DOWNLOAD_TEXTS: FeatureTexts<DownloadTexts> = {
  en: { title: "Download Parlanto", platforms: "macOS / Windows", open: "Open download page" },
  "zh-Hans": { title: "下载 Parlanto", platforms: "macOS / Windows", open: "打开下载页面" },
  ja: { title: "Parlanto をダウンロード", platforms: "macOS / Windows", open: "ダウンロードページを開く" },
  ko: { title: "Parlanto 다운로드", platforms: "macOS / Windows", open: "다운로드 페이지 열기" },
  es: { title: "Descargar Parlanto", platforms: "macOS / Windows", open: "Abrir la página de descarga" },
  de: { title: "Parlanto herunterladen", platforms: "macOS / Windows", open: "Downloadseite öffnen" },
  fr: { title: "Télécharger Parlanto", platforms: "macOS / Windows", open: "Ouvrir la page de téléchargement" },
  pt: { title: "Baixar Parlanto", platforms: "macOS / Windows", open: "Abrir a página de download" },
};
