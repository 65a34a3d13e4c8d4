// Texts of the transcripts features.
import type { UiLanguage } from "../../i18n/languages";

export interface TranscriptTexts {
  saveFailed: string;
  writeFailed: string;
}

export const TRANSCRIPT_TEXTS: Record<UiLanguage, TranscriptTexts> = {
  en: {
    saveFailed: "Could not change auto-save. Check the current setting and try again.",
    writeFailed: "Conversation could not be saved. Current captions remain available for export. Check your storage.",
  },
  "zh-Hans": {
    saveFailed: "无法更改自动保存。请检查当前设置后重试。",
    writeFailed: "对话未能保存。当前字幕仍可导出。请检查存储空间。",
  },
  ja: {
    saveFailed: "自動保存を変更できませんでした。現在の設定を確認して、もう一度お試しください。",
    writeFailed: "会話を保存できませんでした。現在の字幕は引き続きエクスポートできます。ストレージを確認してください。",
  },
  ko: {
    saveFailed: "자동 저장을 변경할 수 없습니다. 현재 설정을 확인한 후 다시 시도하세요.",
    writeFailed: "대화를 저장할 수 없습니다. 현재 자막은 계속 내보낼 수 있습니다. 저장 공간을 확인하세요.",
  },
  es: {
    saveFailed: "No se pudo cambiar el guardado automático. Comprueba la configuración actual e inténtalo de nuevo.",
    writeFailed: "No se pudo guardar la conversación. Los subtítulos actuales siguen disponibles para exportar. Comprueba el almacenamiento.",
  },
  de: {
    saveFailed: "Automatisches Speichern konnte nicht geändert werden. Prüfe die aktuelle Einstellung und versuche es erneut.",
    writeFailed: "Das Gespräch konnte nicht gespeichert werden. Die aktuellen Untertitel können weiterhin exportiert werden. Prüfe den Speicherplatz.",
  },
  fr: {
    saveFailed: "Impossible de modifier l'enregistrement automatique. Vérifiez le réglage actuel et réessayez.",
    writeFailed: "La conversation n'a pas pu être enregistrée. Les sous-titres actuels restent exportables. Vérifiez votre stockage.",
  },
  pt: {
    saveFailed: "Não foi possível alterar o salvamento automático. Verifique a configuração atual e tente novamente.",
    writeFailed: "Não foi possível salvar a conversa. As legendas atuais continuam disponíveis para exportação. Verifique o armazenamento.",
  },
};
