// Texts of the update notice and of the "App updates" settings row.
import type { FeatureTexts } from "../featureDictionary";

/** The states of the updater the settings row names. */
export type UpdateStatusName =
  "idle" | "checking" | "current" | "available" | "downloading" | "ready" | "installing" | "error";

export type UpdateNoticeKey =
  | "checking"
  | "checkFailedTitle"
  | "available"
  | "upgrade"
  | "later"
  | "close"
  | "restartHint"
  | "urgent"
  | "critical"
  | "preparing"
  | "downloading"
  | "verifying"
  | "waiting"
  | "countdown"
  | "install"
  | "installing"
  | "failed"
  | "checkFailed"
  | "prepareFailed"
  | "restartFailed"
  | "retry"
  | "check"
  | "help"
  | "maintenance"
  | "maintenanceDetail"
  | "required"
  | "unavailable";

export type UpdateNoticeTexts = Record<UpdateNoticeKey, string>;

export const UPDATE_NOTICE_TEXTS: FeatureTexts<UpdateNoticeTexts> = {
  en: {
    checking: "Checking for updates…",
    checkFailedTitle: "Could not check for updates",
    available: "A Parlanto update is available.",
    upgrade: "Upgrade",
    later: "Later",
    close: "Close",
    restartHint: "Parlanto will restart after updating. Your draft and pending items will be saved temporarily.",
    urgent: "A required update is being prepared.",
    critical: "This version must stop running. Update to continue.",
    preparing: "Saving your work and stopping audio…",
    downloading: "Downloading update…",
    verifying: "Verifying update…",
    waiting: "Update ready. Finish recording, live translation and playback to install.",
    countdown: "Restarting in {seconds} seconds. Your work will be saved.",
    install: "Install and restart",
    installing: "Installing update…",
    failed: "The update failed. Retry or use the official installer.",
    checkFailed: "Update information is temporarily unavailable. Please try again later.",
    prepareFailed: "Could not save your work or stop audio. Installation is paused. Please retry.",
    restartFailed: "The update is installed. Restart Parlanto to finish.",
    retry: "Retry",
    check: "Check for updates",
    help: "Manual installation",
    maintenance: "Parlanto is temporarily unavailable.",
    maintenanceDetail: "The service is undergoing maintenance. Please check again later.",
    required: "Update Parlanto to continue.",
    unavailable: "No compatible update is available yet. Check again or use manual installation.",
  },
  "zh-Hans": {
    checking: "正在检查更新…",
    checkFailedTitle: "无法检查更新",
    available: "Parlanto 有可用更新。",
    upgrade: "升级",
    later: "稍后",
    close: "关闭",
    restartHint: "更新后 Parlanto 将重新启动。你的草稿和待播放内容会被临时保存。",
    urgent: "正在准备一项必需的更新。",
    critical: "此版本必须停止运行。请更新后继续。",
    preparing: "正在保存你的工作并停止音频…",
    downloading: "正在下载更新…",
    verifying: "正在验证更新…",
    waiting: "更新已就绪。请先结束录音、实时翻译和播放，然后安装。",
    countdown: "将在 {seconds} 秒后重新启动。你的工作会被保存。",
    install: "安装并重新启动",
    installing: "正在安装更新…",
    failed: "更新失败。请重试或使用官方安装程序。",
    checkFailed: "暂时无法获取更新信息。请稍后再试。",
    prepareFailed: "无法保存你的工作或停止音频。安装已暂停，请重试。",
    restartFailed: "更新已安装。请重新启动 Parlanto 以完成更新。",
    retry: "重试",
    check: "检查更新",
    help: "手动安装",
    maintenance: "Parlanto 暂时不可用。",
    maintenanceDetail: "服务正在维护中。请稍后再查看。",
    required: "请更新 Parlanto 后继续使用。",
    unavailable: "暂无兼容的更新。请再次检查或手动安装。",
  },
  ja: {
    checking: "アップデートを確認しています…",
    checkFailedTitle: "アップデートを確認できませんでした",
    available: "Parlanto のアップデートがあります。",
    upgrade: "アップデート",
    later: "後で",
    close: "閉じる",
    restartHint: "アップデート後に Parlanto が再起動します。下書きと未再生の項目は一時的に保存されます。",
    urgent: "必須のアップデートを準備しています。",
    critical: "このバージョンは実行を停止する必要があります。続けるにはアップデートしてください。",
    preparing: "作業内容を保存し、音声を停止しています…",
    downloading: "アップデートをダウンロードしています…",
    verifying: "アップデートを検証しています…",
    waiting: "アップデートの準備ができました。録音、ライブ翻訳、再生を終えるとインストールします。",
    countdown: "{seconds} 秒後に再起動します。作業内容は保存されます。",
    install: "インストールして再起動",
    installing: "アップデートをインストールしています…",
    failed: "アップデートに失敗しました。再試行するか、公式インストーラーを使用してください。",
    checkFailed: "アップデート情報を一時的に取得できません。しばらくしてからもう一度お試しください。",
    prepareFailed:
      "作業内容の保存または音声の停止ができませんでした。インストールを一時停止しています。再試行してください。",
    restartFailed: "アップデートはインストールされました。完了するには Parlanto を再起動してください。",
    retry: "再試行",
    check: "アップデートを確認",
    help: "手動インストール",
    maintenance: "Parlanto は一時的に利用できません。",
    maintenanceDetail: "サービスはメンテナンス中です。しばらくしてからもう一度ご確認ください。",
    required: "続けるには Parlanto をアップデートしてください。",
    unavailable: "互換性のあるアップデートはまだありません。もう一度確認するか、手動でインストールしてください。",
  },
  ko: {
    checking: "업데이트를 확인하는 중…",
    checkFailedTitle: "업데이트를 확인할 수 없습니다",
    available: "Parlanto 업데이트가 있습니다.",
    upgrade: "업그레이드",
    later: "나중에",
    close: "닫기",
    restartHint: "업데이트 후 Parlanto가 다시 시작됩니다. 초안과 대기 중인 항목은 임시로 저장됩니다.",
    urgent: "필수 업데이트를 준비하고 있습니다.",
    critical: "이 버전은 실행을 중지해야 합니다. 계속하려면 업데이트하세요.",
    preparing: "작업을 저장하고 오디오를 중지하는 중…",
    downloading: "업데이트를 다운로드하는 중…",
    verifying: "업데이트를 확인하는 중…",
    waiting: "업데이트가 준비되었습니다. 녹음, 실시간 번역, 재생을 마치면 설치됩니다.",
    countdown: "{seconds}초 후 다시 시작합니다. 작업은 저장됩니다.",
    install: "설치 후 다시 시작",
    installing: "업데이트를 설치하는 중…",
    failed: "업데이트에 실패했습니다. 다시 시도하거나 공식 설치 프로그램을 사용하세요.",
    checkFailed: "업데이트 정보를 일시적으로 가져올 수 없습니다. 나중에 다시 시도하세요.",
    prepareFailed: "작업을 저장하거나 오디오를 중지할 수 없습니다. 설치가 일시 중지되었습니다. 다시 시도하세요.",
    restartFailed: "업데이트가 설치되었습니다. 완료하려면 Parlanto를 다시 시작하세요.",
    retry: "다시 시도",
    check: "업데이트 확인",
    help: "수동 설치",
    maintenance: "Parlanto를 일시적으로 사용할 수 없습니다.",
    maintenanceDetail: "서비스 점검 중입니다. 나중에 다시 확인하세요.",
    required: "계속하려면 Parlanto를 업데이트하세요.",
    unavailable: "아직 호환되는 업데이트가 없습니다. 다시 확인하거나 수동으로 설치하세요.",
  },
  es: {
    checking: "Buscando actualizaciones…",
    checkFailedTitle: "No se pudieron buscar actualizaciones",
    available: "Hay una actualización de Parlanto disponible.",
    upgrade: "Actualizar",
    later: "Más tarde",
    close: "Cerrar",
    restartHint:
      "Parlanto se reiniciará tras la actualización. Tu borrador y los elementos pendientes se guardarán temporalmente.",
    urgent: "Se está preparando una actualización obligatoria.",
    critical: "Esta versión debe dejar de ejecutarse. Actualiza para continuar.",
    preparing: "Guardando tu trabajo y deteniendo el audio…",
    downloading: "Descargando la actualización…",
    verifying: "Verificando la actualización…",
    waiting: "Actualización lista. Termina la grabación, la traducción en directo y la reproducción para instalarla.",
    countdown: "Reiniciando en {seconds} segundos. Tu trabajo se guardará.",
    install: "Instalar y reiniciar",
    installing: "Instalando la actualización…",
    failed: "La actualización falló. Reinténtalo o usa el instalador oficial.",
    checkFailed: "La información de actualizaciones no está disponible por ahora. Inténtalo más tarde.",
    prepareFailed: "No se pudo guardar tu trabajo ni detener el audio. La instalación está en pausa. Reinténtalo.",
    restartFailed: "La actualización está instalada. Reinicia Parlanto para terminar.",
    retry: "Reintentar",
    check: "Buscar actualizaciones",
    help: "Instalación manual",
    maintenance: "Parlanto no está disponible temporalmente.",
    maintenanceDetail: "El servicio está en mantenimiento. Vuelve a comprobarlo más tarde.",
    required: "Actualiza Parlanto para continuar.",
    unavailable: "Aún no hay una actualización compatible. Vuelve a buscar o usa la instalación manual.",
  },
  de: {
    checking: "Suche nach Updates…",
    checkFailedTitle: "Updates konnten nicht geprüft werden",
    available: "Ein Parlanto-Update ist verfügbar.",
    upgrade: "Aktualisieren",
    later: "Später",
    close: "Schließen",
    restartHint:
      "Parlanto startet nach dem Update neu. Ihr Entwurf und ausstehende Einträge werden vorübergehend gespeichert.",
    urgent: "Ein erforderliches Update wird vorbereitet.",
    critical: "Diese Version muss beendet werden. Aktualisieren Sie, um fortzufahren.",
    preparing: "Ihre Arbeit wird gespeichert und die Audiowiedergabe gestoppt…",
    downloading: "Update wird heruntergeladen…",
    verifying: "Update wird überprüft…",
    waiting: "Update bereit. Beenden Sie Aufnahme, Live-Übersetzung und Wiedergabe, um es zu installieren.",
    countdown: "Neustart in {seconds} Sekunden. Ihre Arbeit wird gespeichert.",
    install: "Installieren und neu starten",
    installing: "Update wird installiert…",
    failed:
      "Das Update ist fehlgeschlagen. Versuchen Sie es erneut oder nutzen Sie das offizielle Installationsprogramm.",
    checkFailed: "Update-Informationen sind vorübergehend nicht verfügbar. Bitte versuchen Sie es später erneut.",
    prepareFailed:
      "Ihre Arbeit konnte nicht gespeichert oder die Audiowiedergabe nicht gestoppt werden. Die Installation ist angehalten. Bitte versuchen Sie es erneut.",
    restartFailed: "Das Update ist installiert. Starten Sie Parlanto neu, um es abzuschließen.",
    retry: "Erneut versuchen",
    check: "Nach Updates suchen",
    help: "Manuelle Installation",
    maintenance: "Parlanto ist vorübergehend nicht verfügbar.",
    maintenanceDetail: "Der Dienst wird gewartet. Bitte schauen Sie später noch einmal vorbei.",
    required: "Aktualisieren Sie Parlanto, um fortzufahren.",
    unavailable: "Noch kein kompatibles Update verfügbar. Suchen Sie erneut oder installieren Sie manuell.",
  },
  fr: {
    checking: "Recherche de mises à jour…",
    checkFailedTitle: "Impossible de rechercher des mises à jour",
    available: "Une mise à jour de Parlanto est disponible.",
    upgrade: "Mettre à jour",
    later: "Plus tard",
    close: "Fermer",
    restartHint:
      "Parlanto redémarrera après la mise à jour. Votre brouillon et les éléments en attente seront enregistrés temporairement.",
    urgent: "Une mise à jour obligatoire est en préparation.",
    critical: "Cette version doit cesser de fonctionner. Mettez à jour pour continuer.",
    preparing: "Enregistrement de votre travail et arrêt de l'audio…",
    downloading: "Téléchargement de la mise à jour…",
    verifying: "Vérification de la mise à jour…",
    waiting: "Mise à jour prête. Terminez l'enregistrement, la traduction en direct et la lecture pour l'installer.",
    countdown: "Redémarrage dans {seconds} secondes. Votre travail sera enregistré.",
    install: "Installer et redémarrer",
    installing: "Installation de la mise à jour…",
    failed: "La mise à jour a échoué. Réessayez ou utilisez le programme d'installation officiel.",
    checkFailed: "Les informations de mise à jour sont temporairement indisponibles. Veuillez réessayer plus tard.",
    prepareFailed:
      "Impossible d'enregistrer votre travail ou d'arrêter l'audio. L'installation est en pause. Veuillez réessayer.",
    restartFailed: "La mise à jour est installée. Redémarrez Parlanto pour terminer.",
    retry: "Réessayer",
    check: "Rechercher des mises à jour",
    help: "Installation manuelle",
    maintenance: "Parlanto est temporairement indisponible.",
    maintenanceDetail: "Le service est en maintenance. Veuillez revenir plus tard.",
    required: "Mettez à jour Parlanto pour continuer.",
    unavailable: "Aucune mise à jour compatible n'est encore disponible. Vérifiez à nouveau ou installez manuellement.",
  },
  pt: {
    checking: "Verificando atualizações…",
    checkFailedTitle: "Não foi possível verificar atualizações",
    available: "Uma atualização do Parlanto está disponível.",
    upgrade: "Atualizar",
    later: "Mais tarde",
    close: "Fechar",
    restartHint:
      "O Parlanto será reiniciado após a atualização. Seu rascunho e os itens pendentes serão salvos temporariamente.",
    urgent: "Uma atualização obrigatória está sendo preparada.",
    critical: "Esta versão precisa parar de funcionar. Atualize para continuar.",
    preparing: "Salvando seu trabalho e parando o áudio…",
    downloading: "Baixando a atualização…",
    verifying: "Verificando a atualização…",
    waiting: "Atualização pronta. Termine a gravação, a tradução ao vivo e a reprodução para instalar.",
    countdown: "Reiniciando em {seconds} segundos. Seu trabalho será salvo.",
    install: "Instalar e reiniciar",
    installing: "Instalando a atualização…",
    failed: "A atualização falhou. Tente novamente ou use o instalador oficial.",
    checkFailed: "As informações de atualização estão temporariamente indisponíveis. Tente novamente mais tarde.",
    prepareFailed: "Não foi possível salvar seu trabalho ou parar o áudio. A instalação está pausada. Tente novamente.",
    restartFailed: "A atualização foi instalada. Reinicie o Parlanto para concluir.",
    retry: "Tentar novamente",
    check: "Verificar atualizações",
    help: "Instalação manual",
    maintenance: "O Parlanto está temporariamente indisponível.",
    maintenanceDetail: "O serviço está em manutenção. Verifique novamente mais tarde.",
    required: "Atualize o Parlanto para continuar.",
    unavailable: "Ainda não há uma atualização compatível. Verifique novamente ou use a instalação manual.",
  },
};

export interface UpdateSettingsTexts {
  /** The row's title ("App updates"). */
  update: string;
  /** Precedes the running version. */
  versionPrefix: string;
  checkButton: string;
  status: Record<UpdateStatusName, string>;
}

export const UPDATE_SETTINGS_TEXTS: FeatureTexts<UpdateSettingsTexts> = {
  en: {
    update: "App updates",
    versionPrefix: "Parlanto ",
    checkButton: "Check for updates",
    status: {
      idle: "Check whether a newer version is available.",
      checking: "Checking for updates…",
      current: "You are using the latest available version.",
      available: "An update is available. Use the update notice to download it.",
      downloading: "Downloading update…",
      ready: "The update is ready. Use the update notice to install and restart when your session is finished.",
      installing: "Installing update…",
      error: "Could not check for updates. Try again.",
    },
  },
  "zh-Hans": {
    update: "应用更新",
    versionPrefix: "Parlanto ",
    checkButton: "检查更新",
    status: {
      idle: "检查是否有更新的版本。",
      checking: "正在检查更新…",
      current: "你正在使用最新的可用版本。",
      available: "有可用更新。请通过更新提示下载。",
      downloading: "正在下载更新…",
      ready: "更新已就绪。会话结束后，请通过更新提示安装并重新启动。",
      installing: "正在安装更新…",
      error: "无法检查更新。请重试。",
    },
  },
  ja: {
    update: "アプリのアップデート",
    versionPrefix: "Parlanto ",
    checkButton: "アップデートを確認",
    status: {
      idle: "新しいバージョンがあるか確認します。",
      checking: "アップデートを確認しています…",
      current: "利用可能な最新バージョンを使用しています。",
      available: "アップデートがあります。アップデートの通知からダウンロードしてください。",
      downloading: "アップデートをダウンロードしています…",
      ready:
        "アップデートの準備ができました。セッションが終わったら、アップデートの通知からインストールして再起動してください。",
      installing: "アップデートをインストールしています…",
      error: "アップデートを確認できませんでした。もう一度お試しください。",
    },
  },
  ko: {
    update: "앱 업데이트",
    versionPrefix: "Parlanto ",
    checkButton: "업데이트 확인",
    status: {
      idle: "새 버전이 있는지 확인합니다.",
      checking: "업데이트를 확인하는 중…",
      current: "사용 가능한 최신 버전을 사용하고 있습니다.",
      available: "업데이트가 있습니다. 업데이트 알림에서 다운로드하세요.",
      downloading: "업데이트를 다운로드하는 중…",
      ready: "업데이트가 준비되었습니다. 세션이 끝나면 업데이트 알림에서 설치하고 다시 시작하세요.",
      installing: "업데이트를 설치하는 중…",
      error: "업데이트를 확인할 수 없습니다. 다시 시도하세요.",
    },
  },
  es: {
    update: "Actualizaciones de la app",
    versionPrefix: "Parlanto ",
    checkButton: "Buscar actualizaciones",
    status: {
      idle: "Comprueba si hay una versión más reciente.",
      checking: "Buscando actualizaciones…",
      current: "Estás usando la última versión disponible.",
      available: "Hay una actualización disponible. Usa el aviso de actualización para descargarla.",
      downloading: "Descargando la actualización…",
      ready:
        "La actualización está lista. Usa el aviso de actualización para instalarla y reiniciar cuando termine tu sesión.",
      installing: "Instalando la actualización…",
      error: "No se pudieron buscar actualizaciones. Inténtalo de nuevo.",
    },
  },
  de: {
    update: "App-Updates",
    versionPrefix: "Parlanto ",
    checkButton: "Nach Updates suchen",
    status: {
      idle: "Prüft, ob eine neuere Version verfügbar ist.",
      checking: "Suche nach Updates…",
      current: "Sie verwenden die neueste verfügbare Version.",
      available: "Ein Update ist verfügbar. Laden Sie es über den Update-Hinweis herunter.",
      downloading: "Update wird heruntergeladen…",
      ready:
        "Das Update ist bereit. Installieren Sie es über den Update-Hinweis und starten Sie neu, wenn Ihre Sitzung beendet ist.",
      installing: "Update wird installiert…",
      error: "Updates konnten nicht geprüft werden. Versuchen Sie es erneut.",
    },
  },
  fr: {
    update: "Mises à jour de l'application",
    versionPrefix: "Parlanto ",
    checkButton: "Rechercher des mises à jour",
    status: {
      idle: "Vérifiez si une version plus récente est disponible.",
      checking: "Recherche de mises à jour…",
      current: "Vous utilisez la dernière version disponible.",
      available: "Une mise à jour est disponible. Utilisez l'avis de mise à jour pour la télécharger.",
      downloading: "Téléchargement de la mise à jour…",
      ready:
        "La mise à jour est prête. Utilisez l'avis de mise à jour pour l'installer et redémarrer une fois votre session terminée.",
      installing: "Installation de la mise à jour…",
      error: "Impossible de rechercher des mises à jour. Réessayez.",
    },
  },
  pt: {
    update: "Atualizações do app",
    versionPrefix: "Parlanto ",
    checkButton: "Verificar atualizações",
    status: {
      idle: "Verifique se há uma versão mais recente disponível.",
      checking: "Verificando atualizações…",
      current: "Você está usando a versão mais recente disponível.",
      available: "Há uma atualização disponível. Use o aviso de atualização para baixá-la.",
      downloading: "Baixando a atualização…",
      ready:
        "A atualização está pronta. Use o aviso de atualização para instalar e reiniciar quando sua sessão terminar.",
      installing: "Instalando a atualização…",
      error: "Não foi possível verificar atualizações. Tente novamente.",
    },
  },
};
