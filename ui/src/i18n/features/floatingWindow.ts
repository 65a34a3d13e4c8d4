// Texts of the floating window, the conversation hand-over and the appearance dialog.
import type { FeatureTexts } from "../featureDictionary";

export interface SyncTexts {
  syncing: string;
  syncError: string;
  main: string;
  retry: string;
  moved: string;
  movedHint: string;
  back: string;
  show: string;
  move: string;
  reply: string;
  captions: string;
  stop: string;
  close: string;
  preflight: string;
  dismiss: string;
  divider: string;
}

export const SYNC_TEXTS: FeatureTexts<SyncTexts> = {
  en: {
    syncing: "Connecting to the session…",
    syncError: "Session synchronization failed. Your draft is retained. Open the main window to continue.",
    main: "Open main window",
    retry: "Reconnect",
    moved: "Session is in the floating window",
    movedHint: "Subtitles, replies and playback continue there.",
    back: "Move back to main window",
    show: "Show floating window",
    move: "Move to floating window",
    reply: "Expand reply",
    captions: "Captions only",
    stop: "Stop",
    close: "Close",
    preflight: "Meeting preparation",
    dismiss: "Dismiss",
    divider: "Resize caption and reply panes",
  },
  "zh-Hans": {
    syncing: "正在连接会话…",
    syncError: "会话同步失败。你的草稿已保留。请打开主窗口继续。",
    main: "打开主窗口",
    retry: "重新连接",
    moved: "会话在悬浮窗中",
    movedHint: "字幕、回复和播放会在那里继续。",
    back: "移回主窗口",
    show: "显示悬浮窗",
    move: "移到悬浮窗",
    reply: "展开回复",
    captions: "仅字幕",
    stop: "停止",
    close: "关闭",
    preflight: "会前准备",
    dismiss: "关闭提示",
    divider: "调整字幕和回复区域大小",
  },
  ja: {
    syncing: "セッションに接続しています…",
    syncError: "セッションの同期に失敗しました。下書きは保持されています。メインウィンドウを開いて続けてください。",
    main: "メインウィンドウを開く",
    retry: "再接続",
    moved: "セッションはフローティングウィンドウにあります",
    movedHint: "字幕、返信、再生はそちらで続きます。",
    back: "メインウィンドウに戻す",
    show: "フローティングウィンドウを表示",
    move: "フローティングウィンドウに移動",
    reply: "返信を展開",
    captions: "字幕のみ",
    stop: "停止",
    close: "閉じる",
    preflight: "会議の準備",
    dismiss: "閉じる",
    divider: "字幕と返信の領域の大きさを変更",
  },
  ko: {
    syncing: "세션에 연결하는 중…",
    syncError: "세션 동기화에 실패했습니다. 초안은 유지됩니다. 계속하려면 메인 창을 여세요.",
    main: "메인 창 열기",
    retry: "다시 연결",
    moved: "세션이 플로팅 창에 있습니다",
    movedHint: "자막, 답장, 재생은 그곳에서 계속됩니다.",
    back: "메인 창으로 되돌리기",
    show: "플로팅 창 표시",
    move: "플로팅 창으로 이동",
    reply: "답장 펼치기",
    captions: "자막만",
    stop: "중지",
    close: "닫기",
    preflight: "회의 준비",
    dismiss: "닫기",
    divider: "자막과 답장 영역 크기 조절",
  },
  es: {
    syncing: "Conectando con la sesión…",
    syncError:
      "La sincronización de la sesión falló. Tu borrador se conserva. Abre la ventana principal para continuar.",
    main: "Abrir ventana principal",
    retry: "Reconectar",
    moved: "La sesión está en la ventana flotante",
    movedHint: "Los subtítulos, las respuestas y la reproducción continúan allí.",
    back: "Volver a la ventana principal",
    show: "Mostrar ventana flotante",
    move: "Mover a la ventana flotante",
    reply: "Ampliar respuesta",
    captions: "Solo subtítulos",
    stop: "Detener",
    close: "Cerrar",
    preflight: "Preparación de la reunión",
    dismiss: "Descartar",
    divider: "Cambiar el tamaño de subtítulos y respuesta",
  },
  de: {
    syncing: "Verbindung zur Sitzung wird hergestellt…",
    syncError:
      "Die Sitzungssynchronisierung ist fehlgeschlagen. Ihr Entwurf bleibt erhalten. Öffnen Sie das Hauptfenster, um fortzufahren.",
    main: "Hauptfenster öffnen",
    retry: "Neu verbinden",
    moved: "Die Sitzung ist im schwebenden Fenster",
    movedHint: "Untertitel, Antworten und Wiedergabe laufen dort weiter.",
    back: "Zurück ins Hauptfenster",
    show: "Schwebendes Fenster zeigen",
    move: "In schwebendes Fenster verschieben",
    reply: "Antwort aufklappen",
    captions: "Nur Untertitel",
    stop: "Stopp",
    close: "Schließen",
    preflight: "Meeting-Vorbereitung",
    dismiss: "Schließen",
    divider: "Größe von Untertiteln und Antwort ändern",
  },
  fr: {
    syncing: "Connexion à la session…",
    syncError:
      "La synchronisation de la session a échoué. Votre brouillon est conservé. Ouvrez la fenêtre principale pour continuer.",
    main: "Ouvrir la fenêtre principale",
    retry: "Reconnecter",
    moved: "La session est dans la fenêtre flottante",
    movedHint: "Les sous-titres, les réponses et la lecture continuent là-bas.",
    back: "Revenir à la fenêtre principale",
    show: "Afficher la fenêtre flottante",
    move: "Déplacer vers la fenêtre flottante",
    reply: "Déplier la réponse",
    captions: "Sous-titres seuls",
    stop: "Arrêter",
    close: "Fermer",
    preflight: "Préparation de la réunion",
    dismiss: "Ignorer",
    divider: "Redimensionner sous-titres et réponse",
  },
  pt: {
    syncing: "Conectando à sessão…",
    syncError: "A sincronização da sessão falhou. Seu rascunho foi mantido. Abra a janela principal para continuar.",
    main: "Abrir janela principal",
    retry: "Reconectar",
    moved: "A sessão está na janela flutuante",
    movedHint: "Legendas, respostas e reprodução continuam lá.",
    back: "Voltar para a janela principal",
    show: "Mostrar janela flutuante",
    move: "Mover para a janela flutuante",
    reply: "Expandir resposta",
    captions: "Somente legendas",
    stop: "Parar",
    close: "Fechar",
    preflight: "Preparação da reunião",
    dismiss: "Dispensar",
    divider: "Redimensionar legendas e resposta",
  },
};

export interface AppearanceTexts {
  title: string;
  compact: string;
  full: string;
  resetColor: string;
  defaultColor: string;
  advancedColor: string;
  floatingAutoHide: string;
  alwaysOnTop: string;
  titleHint: string;
  modeHint: string;
  windowFailed: string;
  done: string;
  fontSize: string;
  opacity: string;
  textColor: string;
  showOriginal: string;
  hex: string;
}

export const APPEARANCE_TEXTS: FeatureTexts<AppearanceTexts> = {
  en: {
    title: "Subtitles & windows",
    compact: "Caption-only layout",
    full: "Main window & expanded replies",
    resetColor: "Reset text color",
    defaultColor: "Automatic text color",
    advancedColor: "RGB color channels",
    floatingAutoHide: "Auto-hide floating title bar",
    alwaysOnTop: "Keep floating window on top",
    titleHint: "Move the pointer to the top of the floating window to show its title bar.",
    modeHint:
      "Font, color and background are saved separately for each layout. Secondary language visibility is shared.",
    windowFailed: "Could not change window stacking. The last confirmed setting is kept.",
    done: "Done",
    fontSize: "Subtitle font size",
    opacity: "Window opacity",
    textColor: "Subtitle text color",
    showOriginal: "Show secondary language",
    hex: "Hex color",
  },
  "zh-Hans": {
    title: "字幕与窗口",
    compact: "仅字幕布局",
    full: "主窗口与展开的回复",
    resetColor: "重置文字颜色",
    defaultColor: "自动文字颜色",
    advancedColor: "RGB 颜色通道",
    floatingAutoHide: "自动隐藏悬浮窗标题栏",
    alwaysOnTop: "悬浮窗保持置顶",
    titleHint: "将指针移到悬浮窗顶部即可显示标题栏。",
    modeHint: "字体、颜色和背景按布局分别保存。第二语言的显示设置是共用的。",
    windowFailed: "无法更改窗口层级。已保留上次确认的设置。",
    done: "完成",
    fontSize: "字幕字号",
    opacity: "窗口不透明度",
    textColor: "字幕文字颜色",
    showOriginal: "显示第二语言",
    hex: "十六进制颜色",
  },
  ja: {
    title: "字幕とウィンドウ",
    compact: "字幕のみのレイアウト",
    full: "メインウィンドウと展開した返信",
    resetColor: "文字色をリセット",
    defaultColor: "自動の文字色",
    advancedColor: "RGB カラーチャンネル",
    floatingAutoHide: "フローティングのタイトルバーを自動で隠す",
    alwaysOnTop: "フローティングウィンドウを常に手前に表示",
    titleHint: "フローティングウィンドウの上端にポインタを移すとタイトルバーが表示されます。",
    modeHint: "フォント、色、背景はレイアウトごとに保存されます。第 2 言語の表示は共通です。",
    windowFailed: "ウィンドウの重なり順を変更できませんでした。最後に確定した設定を保持します。",
    done: "完了",
    fontSize: "字幕の文字サイズ",
    opacity: "ウィンドウの不透明度",
    textColor: "字幕の文字色",
    showOriginal: "第 2 言語を表示",
    hex: "16 進カラー",
  },
  ko: {
    title: "자막 및 창",
    compact: "자막 전용 레이아웃",
    full: "메인 창 및 펼친 답장",
    resetColor: "글자 색 초기화",
    defaultColor: "자동 글자 색",
    advancedColor: "RGB 색상 채널",
    floatingAutoHide: "플로팅 제목 표시줄 자동 숨김",
    alwaysOnTop: "플로팅 창을 항상 위에 유지",
    titleHint: "플로팅 창 위쪽으로 포인터를 옮기면 제목 표시줄이 나타납니다.",
    modeHint: "글꼴, 색상, 배경은 레이아웃마다 따로 저장됩니다. 보조 언어 표시는 공유됩니다.",
    windowFailed: "창 쌓임 순서를 바꾸지 못했습니다. 마지막으로 확인된 설정을 유지합니다.",
    done: "완료",
    fontSize: "자막 글자 크기",
    opacity: "창 불투명도",
    textColor: "자막 글자 색",
    showOriginal: "보조 언어 표시",
    hex: "16진수 색상",
  },
  es: {
    title: "Subtítulos y ventanas",
    compact: "Diseño solo de subtítulos",
    full: "Ventana principal y respuestas ampliadas",
    resetColor: "Restablecer color del texto",
    defaultColor: "Color de texto automático",
    advancedColor: "Canales de color RGB",
    floatingAutoHide: "Ocultar automáticamente la barra de título flotante",
    alwaysOnTop: "Mantener la ventana flotante encima",
    titleHint: "Lleva el puntero a la parte superior de la ventana flotante para ver su barra de título.",
    modeHint:
      "La fuente, el color y el fondo se guardan por separado para cada diseño. La visibilidad del idioma secundario es compartida.",
    windowFailed: "No se pudo cambiar el orden de las ventanas. Se mantiene el último ajuste confirmado.",
    done: "Listo",
    fontSize: "Tamaño de letra de los subtítulos",
    opacity: "Opacidad de la ventana",
    textColor: "Color del texto de los subtítulos",
    showOriginal: "Mostrar idioma secundario",
    hex: "Color hexadecimal",
  },
  de: {
    title: "Untertitel & Fenster",
    compact: "Nur-Untertitel-Layout",
    full: "Hauptfenster & aufgeklappte Antworten",
    resetColor: "Textfarbe zurücksetzen",
    defaultColor: "Automatische Textfarbe",
    advancedColor: "RGB-Farbkanäle",
    floatingAutoHide: "Titelleiste des schwebenden Fensters automatisch ausblenden",
    alwaysOnTop: "Schwebendes Fenster im Vordergrund halten",
    titleHint: "Bewege den Zeiger an den oberen Rand des schwebenden Fensters, um seine Titelleiste zu zeigen.",
    modeHint:
      "Schrift, Farbe und Hintergrund werden für jedes Layout getrennt gespeichert. Die Anzeige der Zweitsprache gilt für beide.",
    windowFailed: "Die Fensterreihenfolge konnte nicht geändert werden. Die zuletzt bestätigte Einstellung bleibt.",
    done: "Fertig",
    fontSize: "Schriftgröße der Untertitel",
    opacity: "Fensterdeckkraft",
    textColor: "Textfarbe der Untertitel",
    showOriginal: "Zweitsprache anzeigen",
    hex: "Hex-Farbe",
  },
  fr: {
    title: "Sous-titres et fenêtres",
    compact: "Disposition sous-titres seuls",
    full: "Fenêtre principale et réponses dépliées",
    resetColor: "Réinitialiser la couleur du texte",
    defaultColor: "Couleur de texte automatique",
    advancedColor: "Canaux de couleur RVB",
    floatingAutoHide: "Masquer automatiquement la barre de titre flottante",
    alwaysOnTop: "Garder la fenêtre flottante au premier plan",
    titleHint: "Placez le pointeur en haut de la fenêtre flottante pour afficher sa barre de titre.",
    modeHint:
      "La police, la couleur et le fond sont enregistrés séparément pour chaque disposition. L’affichage de la langue secondaire est commun.",
    windowFailed: "Impossible de modifier l’ordre des fenêtres. Le dernier réglage confirmé est conservé.",
    done: "Terminé",
    fontSize: "Taille des sous-titres",
    opacity: "Opacité de la fenêtre",
    textColor: "Couleur du texte des sous-titres",
    showOriginal: "Afficher la langue secondaire",
    hex: "Couleur hexadécimale",
  },
  pt: {
    title: "Legendas e janelas",
    compact: "Layout só de legendas",
    full: "Janela principal e respostas expandidas",
    resetColor: "Redefinir cor do texto",
    defaultColor: "Cor de texto automática",
    advancedColor: "Canais de cor RGB",
    floatingAutoHide: "Ocultar automaticamente a barra de título flutuante",
    alwaysOnTop: "Manter a janela flutuante por cima",
    titleHint: "Leve o ponteiro ao topo da janela flutuante para mostrar a barra de título.",
    modeHint:
      "Fonte, cor e fundo são salvos separadamente para cada layout. A visibilidade do idioma secundário é compartilhada.",
    windowFailed: "Não foi possível alterar a ordem das janelas. A última configuração confirmada foi mantida.",
    done: "Concluído",
    fontSize: "Tamanho da fonte das legendas",
    opacity: "Opacidade da janela",
    textColor: "Cor do texto das legendas",
    showOriginal: "Mostrar idioma secundário",
    hex: "Cor hexadecimal",
  },
};
