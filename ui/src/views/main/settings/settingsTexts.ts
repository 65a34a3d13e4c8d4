// The settings dictionary (the settings page and dialog) and the download
// dictionary (the row that opens the website's download page).
import type { UiLanguage } from "../../../i18n/languages";

export interface SettingsTexts {
  guide: string;
  guideHint: string;
  replay: string;
  update: string;
  runningVersion: string;
  checkNow: string;
  idle: string;
  checking: string;
  current: string;
  available: string;
  downloading: string;
  ready: string;
  installing: string;
  error: string;
  devices: string;
  deviceHint: string;
  voiceHint: string;
  defaultSpeed: string;
  advancedAudio: string;
  appearance: string;
  settingsNavigation: string;
}

export const SETTINGS_TEXTS: Record<UiLanguage, SettingsTexts> = {
  en: {
    guide: "Getting started",
    guideHint: "Walk through the workspace once more.",
    replay: "View guide again",
    update: "App updates",
    runningVersion: "Parlanto {version}",
    checkNow: "Check for updates",
    idle: "Check whether a newer version is available.",
    checking: "Checking for updates…",
    current: "You are using the latest available version.",
    available: "An update is available. Use the update notice to download it.",
    downloading: "Downloading update…",
    ready: "The update is ready. Use the update notice to install and restart when your session is finished.",
    installing: "Installing update…",
    error: "Could not check for updates. Try again.",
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
    update: "应用更新",
    runningVersion: "Parlanto {version}",
    checkNow: "检查更新",
    idle: "检查是否有新版本。",
    checking: "正在检查更新…",
    current: "你正在使用最新的可用版本。",
    available: "有可用更新。请通过更新提示下载。",
    downloading: "正在下载更新…",
    ready: "更新已就绪。会话结束后，请通过更新提示安装并重启。",
    installing: "正在安装更新…",
    error: "无法检查更新。请重试。",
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
    update: "アプリのアップデート",
    runningVersion: "Parlanto {version}",
    checkNow: "アップデートを確認",
    idle: "新しいバージョンがあるか確認します。",
    checking: "アップデートを確認しています…",
    current: "最新のバージョンを使用しています。",
    available: "アップデートがあります。アップデートのお知らせからダウンロードしてください。",
    downloading: "アップデートをダウンロードしています…",
    ready: "アップデートの準備ができました。セッションが終わったら、お知らせからインストールして再起動してください。",
    installing: "アップデートをインストールしています…",
    error: "アップデートを確認できませんでした。もう一度お試しください。",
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
    update: "앱 업데이트",
    runningVersion: "Parlanto {version}",
    checkNow: "업데이트 확인",
    idle: "새 버전이 있는지 확인합니다.",
    checking: "업데이트를 확인하는 중…",
    current: "사용 가능한 최신 버전을 사용하고 있습니다.",
    available: "업데이트가 있습니다. 업데이트 알림에서 다운로드하세요.",
    downloading: "업데이트를 다운로드하는 중…",
    ready: "업데이트가 준비되었습니다. 세션이 끝나면 업데이트 알림에서 설치하고 다시 시작하세요.",
    installing: "업데이트를 설치하는 중…",
    error: "업데이트를 확인할 수 없습니다. 다시 시도하세요.",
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
    update: "Actualizaciones de la aplicación",
    runningVersion: "Parlanto {version}",
    checkNow: "Buscar actualizaciones",
    idle: "Comprueba si hay una versión más reciente.",
    checking: "Buscando actualizaciones…",
    current: "Estás usando la última versión disponible.",
    available: "Hay una actualización disponible. Descárgala desde el aviso de actualización.",
    downloading: "Descargando la actualización…",
    ready: "La actualización está lista. Instálala y reinicia desde el aviso cuando termine tu sesión.",
    installing: "Instalando la actualización…",
    error: "No se pudieron buscar actualizaciones. Inténtalo de nuevo.",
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
    update: "App-Updates",
    runningVersion: "Parlanto {version}",
    checkNow: "Nach Updates suchen",
    idle: "Prüfen, ob eine neuere Version verfügbar ist.",
    checking: "Suche nach Updates…",
    current: "Sie verwenden die neueste verfügbare Version.",
    available: "Ein Update ist verfügbar. Laden Sie es über den Update-Hinweis herunter.",
    downloading: "Update wird heruntergeladen…",
    ready: "Das Update ist bereit. Installieren Sie es über den Hinweis und starten Sie neu, wenn Ihre Sitzung beendet ist.",
    installing: "Update wird installiert…",
    error: "Es konnte nicht nach Updates gesucht werden. Bitte erneut versuchen.",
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
    update: "Mises à jour de l’application",
    runningVersion: "Parlanto {version}",
    checkNow: "Rechercher des mises à jour",
    idle: "Vérifiez si une version plus récente est disponible.",
    checking: "Recherche de mises à jour…",
    current: "Vous utilisez la dernière version disponible.",
    available: "Une mise à jour est disponible. Téléchargez-la depuis l’avis de mise à jour.",
    downloading: "Téléchargement de la mise à jour…",
    ready: "La mise à jour est prête. Installez-la et redémarrez depuis l’avis une fois votre session terminée.",
    installing: "Installation de la mise à jour…",
    error: "Impossible de rechercher des mises à jour. Réessayez.",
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
    update: "Atualizações do aplicativo",
    runningVersion: "Parlanto {version}",
    checkNow: "Verificar atualizações",
    idle: "Verifique se há uma versão mais recente.",
    checking: "Verificando atualizações…",
    current: "Você está usando a versão mais recente disponível.",
    available: "Há uma atualização disponível. Baixe-a pelo aviso de atualização.",
    downloading: "Baixando a atualização…",
    ready: "A atualização está pronta. Instale e reinicie pelo aviso quando sua sessão terminar.",
    installing: "Instalando a atualização…",
    error: "Não foi possível verificar atualizações. Tente novamente.",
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

export const DOWNLOAD_TEXTS: Record<UiLanguage, DownloadTexts> = {
  en: { title: "Download Parlanto", platforms: "macOS / Windows", open: "Open download page" },
  "zh-Hans": { title: "下载 Parlanto", platforms: "macOS / Windows", open: "打开下载页面" },
  ja: { title: "Parlanto をダウンロード", platforms: "macOS / Windows", open: "ダウンロードページを開く" },
  ko: { title: "Parlanto 다운로드", platforms: "macOS / Windows", open: "다운로드 페이지 열기" },
  es: { title: "Descargar Parlanto", platforms: "macOS / Windows", open: "Abrir la página de descarga" },
  de: { title: "Parlanto herunterladen", platforms: "macOS / Windows", open: "Downloadseite öffnen" },
  fr: { title: "Télécharger Parlanto", platforms: "macOS / Windows", open: "Ouvrir la page de téléchargement" },
  pt: { title: "Baixar Parlanto", platforms: "macOS / Windows", open: "Abrir a página de download" },
};
