// Texts of the transcripts features: the session history page, the record
// viewer and the export dialog.
import type { FeatureTexts } from "../featureDictionary";

export interface TranscriptTexts {
  refresh: string;
  refreshing: string;
  recordDeleted: string;
  refreshFailed: string;
  hideEmpty: string;
  emptyHidden: string;
  clearSelection: string;
  viewRecord: string;
  recordHint: string;
  readFailed: string;
  writeFailed: string;
  retentionHint: string;
  retentionFailed: string;
  retentionUnavailable: string;
  retry: string;
  cancel: string;
  selectAll: string;
  autoSave: string;
  autoSaveHint: string;
  saveFailed: string;
  export: string;
  format: string;
  content: string;
  both: string;
  source: string;
  translation: string;
  direction: string;
  preview: string;
  empty: string;
  hint: string;
  snapshot: string;
  confirm: string;
  exporting: string;
  failed: string;
  success: string;
  subtitles: string;
}

export const TRANSCRIPT_TEXTS: FeatureTexts<TranscriptTexts> = {
  en: {
    refresh: "Refresh",
    refreshing: "Refreshing…",
    recordDeleted: "Record deleted",
    refreshFailed: "Could not refresh the session list. Existing records are kept. Try again.",
    hideEmpty: "Hide empty sessions",
    emptyHidden: "Only empty sessions are hidden. Turn off the filter to view them.",
    clearSelection: "Clear selection",
    viewRecord: "View original and translation",
    recordHint: "Saved history only. Viewing this record does not change the live session.",
    readFailed: "Could not read this record. Refresh the list and try again.",
    writeFailed: "Conversation could not be saved. Current captions remain available for export. Check your storage.",
    retentionHint:
      "Saved on this device. Expired records are cleaned on the next App startup; changing this setting does not delete files now.",
    retentionFailed: "Could not read or save the retention setting. The last confirmed setting is kept.",
    retentionUnavailable: "Setting unavailable",
    retry: "Retry",
    cancel: "Cancel",
    selectAll: "Select all",
    autoSave: "Auto-save conversation",
    autoSaveHint: "Save new content locally. Turning this off keeps existing records.",
    saveFailed: "Could not change auto-save. Check the current setting and try again.",
    export: "Export conversation",
    format: "File format",
    content: "Text to include",
    both: "Original and translation",
    source: "Original only",
    translation: "Translation only",
    direction: "Speakers to include",
    preview: "Content preview",
    empty: "No content matches this selection.",
    hint: "Original/translation and speaker filters are separate. Export does not change auto-save.",
    snapshot: "Exports the conversation captured when this dialog was opened, including marked unconfirmed text.",
    confirm: "Export",
    exporting: "Exporting…",
    failed: "Export failed. Your conversation is retained.",
    success: "Conversation exported",
    subtitles: "Subtitle timing is preserved when filtering speakers.",
  },
  "zh-Hans": {
    refresh: "刷新",
    refreshing: "正在刷新…",
    recordDeleted: "记录已删除",
    refreshFailed: "无法刷新会话列表。已有记录会保留。请重试。",
    hideEmpty: "隐藏空会话",
    emptyHidden: "仅隐藏了空会话。关闭筛选即可查看。",
    clearSelection: "取消选择",
    viewRecord: "查看原文和译文",
    recordHint: "仅为已保存的历史。查看此记录不会改变实时会话。",
    readFailed: "无法读取此记录。请刷新列表后重试。",
    writeFailed: "对话未能保存。当前字幕仍可导出。请检查存储空间。",
    retentionHint: "保存在本设备上。过期记录会在下次启动应用时清理；更改此设置不会立即删除文件。",
    retentionFailed: "无法读取或保存保留期限设置。已保留上次确认的设置。",
    retentionUnavailable: "设置不可用",
    retry: "重试",
    cancel: "取消",
    selectAll: "全选",
    autoSave: "自动保存对话",
    autoSaveHint: "将新内容保存在本地。关闭后会保留已有记录。",
    saveFailed: "无法更改自动保存。请检查当前设置后重试。",
    export: "导出对话",
    format: "文件格式",
    content: "包含的文本",
    both: "原文和译文",
    source: "仅原文",
    translation: "仅译文",
    direction: "包含的发言方",
    preview: "内容预览",
    empty: "没有符合此选择的内容。",
    hint: "原文/译文与发言方筛选相互独立。导出不会改变自动保存。",
    snapshot: "导出打开此对话框时捕获的对话，包括已标记的未确认文本。",
    confirm: "导出",
    exporting: "正在导出…",
    failed: "导出失败。你的对话已保留。",
    success: "对话已导出",
    subtitles: "筛选发言方时会保留字幕时间。",
  },
  ja: {
    refresh: "更新",
    refreshing: "更新中…",
    recordDeleted: "記録を削除しました",
    refreshFailed: "セッション一覧を更新できませんでした。既存の記録は保持されます。もう一度お試しください。",
    hideEmpty: "空のセッションを隠す",
    emptyHidden: "空のセッションのみ非表示です。表示するにはフィルターをオフにしてください。",
    clearSelection: "選択を解除",
    viewRecord: "原文と訳文を表示",
    recordHint: "保存済みの履歴のみです。この記録を表示してもライブセッションは変わりません。",
    readFailed: "この記録を読み込めませんでした。一覧を更新して、もう一度お試しください。",
    writeFailed: "会話を保存できませんでした。現在の字幕は引き続きエクスポートできます。ストレージを確認してください。",
    retentionHint:
      "このデバイスに保存されます。期限切れの記録は次回のアプリ起動時に削除されます。この設定を変更してもファイルはすぐには削除されません。",
    retentionFailed: "保存期間の設定を読み込みまたは保存できませんでした。最後に確認された設定が保持されます。",
    retentionUnavailable: "設定を利用できません",
    retry: "再試行",
    cancel: "キャンセル",
    selectAll: "すべて選択",
    autoSave: "会話を自動保存",
    autoSaveHint: "新しい内容をローカルに保存します。オフにしても既存の記録は残ります。",
    saveFailed: "自動保存を変更できませんでした。現在の設定を確認して、もう一度お試しください。",
    export: "会話をエクスポート",
    format: "ファイル形式",
    content: "含めるテキスト",
    both: "原文と訳文",
    source: "原文のみ",
    translation: "訳文のみ",
    direction: "含める話者",
    preview: "内容のプレビュー",
    empty: "この選択に一致する内容はありません。",
    hint: "原文/訳文と話者のフィルターは別々です。エクスポートしても自動保存は変わりません。",
    snapshot: "このダイアログを開いた時点の会話を、未確認と表示されたテキストも含めてエクスポートします。",
    confirm: "エクスポート",
    exporting: "エクスポート中…",
    failed: "エクスポートに失敗しました。会話は保持されています。",
    success: "会話をエクスポートしました",
    subtitles: "話者で絞り込んでも字幕のタイミングは保持されます。",
  },
  ko: {
    refresh: "새로 고침",
    refreshing: "새로 고치는 중…",
    recordDeleted: "기록을 삭제했습니다",
    refreshFailed: "세션 목록을 새로 고칠 수 없습니다. 기존 기록은 유지됩니다. 다시 시도하세요.",
    hideEmpty: "빈 세션 숨기기",
    emptyHidden: "빈 세션만 숨겨져 있습니다. 보려면 필터를 끄세요.",
    clearSelection: "선택 해제",
    viewRecord: "원문과 번역 보기",
    recordHint: "저장된 기록만 표시합니다. 이 기록을 보아도 실시간 세션은 바뀌지 않습니다.",
    readFailed: "이 기록을 읽을 수 없습니다. 목록을 새로 고친 후 다시 시도하세요.",
    writeFailed: "대화를 저장할 수 없습니다. 현재 자막은 계속 내보낼 수 있습니다. 저장 공간을 확인하세요.",
    retentionHint:
      "이 기기에 저장됩니다. 만료된 기록은 다음 앱 시작 시 정리되며, 이 설정을 바꿔도 지금 파일이 삭제되지는 않습니다.",
    retentionFailed: "보관 기간 설정을 읽거나 저장할 수 없습니다. 마지막으로 확인된 설정이 유지됩니다.",
    retentionUnavailable: "설정을 사용할 수 없음",
    retry: "다시 시도",
    cancel: "취소",
    selectAll: "모두 선택",
    autoSave: "대화 자동 저장",
    autoSaveHint: "새 내용을 로컬에 저장합니다. 끄더라도 기존 기록은 유지됩니다.",
    saveFailed: "자동 저장을 변경할 수 없습니다. 현재 설정을 확인한 후 다시 시도하세요.",
    export: "대화 내보내기",
    format: "파일 형식",
    content: "포함할 텍스트",
    both: "원문과 번역",
    source: "원문만",
    translation: "번역만",
    direction: "포함할 화자",
    preview: "내용 미리 보기",
    empty: "이 선택에 맞는 내용이 없습니다.",
    hint: "원문/번역 필터와 화자 필터는 별개입니다. 내보내기는 자동 저장을 바꾸지 않습니다.",
    snapshot: "이 대화 상자를 연 시점의 대화를 확인되지 않은 텍스트 표시와 함께 내보냅니다.",
    confirm: "내보내기",
    exporting: "내보내는 중…",
    failed: "내보내기에 실패했습니다. 대화는 유지됩니다.",
    success: "대화를 내보냈습니다",
    subtitles: "화자를 필터링해도 자막 타이밍은 유지됩니다.",
  },
  es: {
    refresh: "Actualizar",
    refreshing: "Actualizando…",
    recordDeleted: "Registro eliminado",
    refreshFailed:
      "No se pudo actualizar la lista de sesiones. Se conservan los registros existentes. Inténtalo de nuevo.",
    hideEmpty: "Ocultar sesiones vacías",
    emptyHidden: "Solo se ocultan sesiones vacías. Desactiva el filtro para verlas.",
    clearSelection: "Borrar selección",
    viewRecord: "Ver original y traducción",
    recordHint: "Solo historial guardado. Ver este registro no cambia la sesión en directo.",
    readFailed: "No se pudo leer este registro. Actualiza la lista e inténtalo de nuevo.",
    writeFailed:
      "No se pudo guardar la conversación. Los subtítulos actuales siguen disponibles para exportar. Comprueba el almacenamiento.",
    retentionHint:
      "Se guarda en este dispositivo. Los registros caducados se eliminan en el próximo inicio de la app; cambiar este ajuste no borra archivos ahora.",
    retentionFailed: "No se pudo leer ni guardar el ajuste de conservación. Se mantiene el último ajuste confirmado.",
    retentionUnavailable: "Ajuste no disponible",
    retry: "Reintentar",
    cancel: "Cancelar",
    selectAll: "Seleccionar todo",
    autoSave: "Guardar la conversación automáticamente",
    autoSaveHint: "Guarda el contenido nuevo en local. Al desactivarlo se conservan los registros existentes.",
    saveFailed: "No se pudo cambiar el guardado automático. Comprueba la configuración actual e inténtalo de nuevo.",
    export: "Exportar conversación",
    format: "Formato de archivo",
    content: "Texto que se incluye",
    both: "Original y traducción",
    source: "Solo original",
    translation: "Solo traducción",
    direction: "Interlocutores que se incluyen",
    preview: "Vista previa del contenido",
    empty: "Ningún contenido coincide con esta selección.",
    hint: "Los filtros de original/traducción y de interlocutor son independientes. Exportar no cambia el guardado automático.",
    snapshot: "Exporta la conversación capturada al abrir este diálogo, incluido el texto marcado como no confirmado.",
    confirm: "Exportar",
    exporting: "Exportando…",
    failed: "La exportación falló. Tu conversación se conserva.",
    success: "Conversación exportada",
    subtitles: "Los tiempos de los subtítulos se conservan al filtrar interlocutores.",
  },
  de: {
    refresh: "Aktualisieren",
    refreshing: "Wird aktualisiert…",
    recordDeleted: "Eintrag gelöscht",
    refreshFailed:
      "Die Sitzungsliste konnte nicht aktualisiert werden. Vorhandene Einträge bleiben erhalten. Versuchen Sie es erneut.",
    hideEmpty: "Leere Sitzungen ausblenden",
    emptyHidden: "Nur leere Sitzungen sind ausgeblendet. Schalten Sie den Filter aus, um sie zu sehen.",
    clearSelection: "Auswahl aufheben",
    viewRecord: "Original und Übersetzung ansehen",
    recordHint: "Nur gespeicherter Verlauf. Das Ansehen dieses Eintrags ändert die Live-Sitzung nicht.",
    readFailed: "Dieser Eintrag konnte nicht gelesen werden. Aktualisieren Sie die Liste und versuchen Sie es erneut.",
    writeFailed:
      "Das Gespräch konnte nicht gespeichert werden. Die aktuellen Untertitel können weiterhin exportiert werden. Prüfen Sie den Speicherplatz.",
    retentionHint:
      "Auf diesem Gerät gespeichert. Abgelaufene Einträge werden beim nächsten App-Start entfernt; eine Änderung dieser Einstellung löscht jetzt keine Dateien.",
    retentionFailed:
      "Die Aufbewahrungseinstellung konnte nicht gelesen oder gespeichert werden. Die zuletzt bestätigte Einstellung bleibt erhalten.",
    retentionUnavailable: "Einstellung nicht verfügbar",
    retry: "Erneut versuchen",
    cancel: "Abbrechen",
    selectAll: "Alle auswählen",
    autoSave: "Gespräch automatisch speichern",
    autoSaveHint: "Neue Inhalte lokal speichern. Beim Ausschalten bleiben vorhandene Einträge erhalten.",
    saveFailed:
      "Automatisches Speichern konnte nicht geändert werden. Prüfen Sie die aktuelle Einstellung und versuchen Sie es erneut.",
    export: "Gespräch exportieren",
    format: "Dateiformat",
    content: "Enthaltener Text",
    both: "Original und Übersetzung",
    source: "Nur Original",
    translation: "Nur Übersetzung",
    direction: "Enthaltene Sprecher",
    preview: "Inhaltsvorschau",
    empty: "Kein Inhalt passt zu dieser Auswahl.",
    hint: "Original/Übersetzung und Sprecherfilter sind unabhängig. Der Export ändert das automatische Speichern nicht.",
    snapshot:
      "Exportiert das beim Öffnen dieses Dialogs erfasste Gespräch, einschließlich markiertem unbestätigtem Text.",
    confirm: "Exportieren",
    exporting: "Wird exportiert…",
    failed: "Export fehlgeschlagen. Ihr Gespräch bleibt erhalten.",
    success: "Gespräch exportiert",
    subtitles: "Beim Filtern nach Sprechern bleiben die Untertitelzeiten erhalten.",
  },
  fr: {
    refresh: "Actualiser",
    refreshing: "Actualisation…",
    recordDeleted: "Enregistrement supprimé",
    refreshFailed:
      "Impossible d'actualiser la liste des sessions. Les enregistrements existants sont conservés. Réessayez.",
    hideEmpty: "Masquer les sessions vides",
    emptyHidden: "Seules des sessions vides sont masquées. Désactivez le filtre pour les voir.",
    clearSelection: "Effacer la sélection",
    viewRecord: "Voir l'original et la traduction",
    recordHint: "Historique enregistré uniquement. Consulter cet enregistrement ne modifie pas la session en direct.",
    readFailed: "Impossible de lire cet enregistrement. Actualisez la liste et réessayez.",
    writeFailed:
      "La conversation n'a pas pu être enregistrée. Les sous-titres actuels restent exportables. Vérifiez votre stockage.",
    retentionHint:
      "Enregistré sur cet appareil. Les enregistrements expirés sont supprimés au prochain démarrage de l'app ; modifier ce réglage ne supprime aucun fichier maintenant.",
    retentionFailed:
      "Impossible de lire ou d'enregistrer la durée de conservation. Le dernier réglage confirmé est conservé.",
    retentionUnavailable: "Réglage indisponible",
    retry: "Réessayer",
    cancel: "Annuler",
    selectAll: "Tout sélectionner",
    autoSave: "Enregistrer la conversation automatiquement",
    autoSaveHint: "Enregistre le nouveau contenu localement. Le désactiver conserve les enregistrements existants.",
    saveFailed: "Impossible de modifier l'enregistrement automatique. Vérifiez le réglage actuel et réessayez.",
    export: "Exporter la conversation",
    format: "Format de fichier",
    content: "Texte à inclure",
    both: "Original et traduction",
    source: "Original uniquement",
    translation: "Traduction uniquement",
    direction: "Interlocuteurs à inclure",
    preview: "Aperçu du contenu",
    empty: "Aucun contenu ne correspond à cette sélection.",
    hint: "Les filtres original/traduction et interlocuteur sont indépendants. L'export ne modifie pas l'enregistrement automatique.",
    snapshot:
      "Exporte la conversation capturée à l'ouverture de cette boîte de dialogue, y compris le texte marqué non confirmé.",
    confirm: "Exporter",
    exporting: "Export en cours…",
    failed: "L'export a échoué. Votre conversation est conservée.",
    success: "Conversation exportée",
    subtitles: "Le minutage des sous-titres est conservé lors du filtrage des interlocuteurs.",
  },
  pt: {
    refresh: "Atualizar",
    refreshing: "Atualizando…",
    recordDeleted: "Registro excluído",
    refreshFailed:
      "Não foi possível atualizar a lista de sessões. Os registros existentes são mantidos. Tente novamente.",
    hideEmpty: "Ocultar sessões vazias",
    emptyHidden: "Apenas sessões vazias estão ocultas. Desative o filtro para vê-las.",
    clearSelection: "Limpar seleção",
    viewRecord: "Ver original e tradução",
    recordHint: "Somente histórico salvo. Ver este registro não altera a sessão ao vivo.",
    readFailed: "Não foi possível ler este registro. Atualize a lista e tente novamente.",
    writeFailed:
      "Não foi possível salvar a conversa. As legendas atuais continuam disponíveis para exportação. Verifique o armazenamento.",
    retentionHint:
      "Salvo neste dispositivo. Registros expirados são removidos na próxima abertura do app; alterar esta configuração não exclui arquivos agora.",
    retentionFailed:
      "Não foi possível ler ou salvar a configuração de retenção. A última configuração confirmada é mantida.",
    retentionUnavailable: "Configuração indisponível",
    retry: "Tentar novamente",
    cancel: "Cancelar",
    selectAll: "Selecionar tudo",
    autoSave: "Salvar conversa automaticamente",
    autoSaveHint: "Salva o novo conteúdo localmente. Desativar mantém os registros existentes.",
    saveFailed: "Não foi possível alterar o salvamento automático. Verifique a configuração atual e tente novamente.",
    export: "Exportar conversa",
    format: "Formato do arquivo",
    content: "Texto a incluir",
    both: "Original e tradução",
    source: "Somente original",
    translation: "Somente tradução",
    direction: "Falantes a incluir",
    preview: "Prévia do conteúdo",
    empty: "Nenhum conteúdo corresponde a esta seleção.",
    hint: "Os filtros de original/tradução e de falante são independentes. Exportar não altera o salvamento automático.",
    snapshot:
      "Exporta a conversa capturada quando esta caixa de diálogo foi aberta, incluindo texto marcado como não confirmado.",
    confirm: "Exportar",
    exporting: "Exportando…",
    failed: "Falha na exportação. Sua conversa foi mantida.",
    success: "Conversa exportada",
    subtitles: "O tempo das legendas é mantido ao filtrar falantes.",
  },
};

/** The session count when it is one, in languages whose plural differs from "{n} {totalSessions}". */
export const ONE_SESSION: Partial<Record<string, string>> = {
  en: "1 session in total",
  de: "1 Sitzung insgesamt",
  es: "1 sesión en total",
  fr: "1 session au total",
  pt: "1 sessão no total",
};
