// Texts of the phrase queue: playback toasts and the origin-language lines.
import type { FeatureTexts } from "../featureDictionary";
import { currentUiLanguage } from "../uiLanguage";
import { textsIn } from "../featureDictionary";

export type PlaybackMessageKey = "playback" | "generation" | "urgent" | "append" | "save" | "update";
export type PlaybackMessages = Record<PlaybackMessageKey, { title: string; description: string }>;

export const PLAYBACK_MESSAGES: FeatureTexts<PlaybackMessages> = {
  en: {
    playback: { title: "Playback failed", description: "Check your audio device and try again." },
    generation: { title: "Voice generation failed", description: "Try again or change the text." },
    urgent: { title: "Phrase interruption failed", description: "Please try again." },
    append: { title: "Could not append phrase", description: "Please try again." },
    save: {
      title: "Could not save phrase",
      description: "Speech could not be generated. Try again or change the text.",
    },
    update: { title: "Could not update translation", description: "Speech could not be generated. Please try again." },
  },
  "zh-Hans": {
    playback: { title: "播放失败", description: "请检查音频设备后重试。" },
    generation: { title: "语音生成失败", description: "请重试或修改文本。" },
    urgent: { title: "插播短语失败", description: "请重试。" },
    append: { title: "无法追加短语", description: "请重试。" },
    save: { title: "无法保存短语", description: "未能生成语音，请重试或修改文本。" },
    update: { title: "无法更新译文", description: "未能生成语音，请重试。" },
  },
  ja: {
    playback: { title: "再生に失敗しました", description: "オーディオデバイスを確認して、もう一度お試しください。" },
    generation: { title: "音声の生成に失敗しました", description: "もう一度試すか、テキストを変更してください。" },
    urgent: { title: "フレーズの割り込みに失敗しました", description: "もう一度お試しください。" },
    append: { title: "フレーズを追加できませんでした", description: "もう一度お試しください。" },
    save: {
      title: "フレーズを保存できませんでした",
      description: "音声を生成できませんでした。もう一度試すか、テキストを変更してください。",
    },
    update: {
      title: "翻訳を更新できませんでした",
      description: "音声を生成できませんでした。もう一度お試しください。",
    },
  },
  ko: {
    playback: { title: "재생 실패", description: "오디오 장치를 확인하고 다시 시도하세요." },
    generation: { title: "음성 생성 실패", description: "다시 시도하거나 텍스트를 변경하세요." },
    urgent: { title: "문구 끼워 넣기 실패", description: "다시 시도하세요." },
    append: { title: "문구를 추가할 수 없습니다", description: "다시 시도하세요." },
    save: {
      title: "문구를 저장할 수 없습니다",
      description: "음성을 생성하지 못했습니다. 다시 시도하거나 텍스트를 변경하세요.",
    },
    update: { title: "번역을 업데이트할 수 없습니다", description: "음성을 생성하지 못했습니다. 다시 시도하세요." },
  },
  es: {
    playback: { title: "Error de reproducción", description: "Revisa tu dispositivo de audio e inténtalo de nuevo." },
    generation: { title: "Error al generar la voz", description: "Inténtalo de nuevo o cambia el texto." },
    urgent: { title: "No se pudo interrumpir con la frase", description: "Inténtalo de nuevo." },
    append: { title: "No se pudo añadir la frase", description: "Inténtalo de nuevo." },
    save: {
      title: "No se pudo guardar la frase",
      description: "No se pudo generar la voz. Inténtalo de nuevo o cambia el texto.",
    },
    update: {
      title: "No se pudo actualizar la traducción",
      description: "No se pudo generar la voz. Inténtalo de nuevo.",
    },
  },
  de: {
    playback: {
      title: "Wiedergabe fehlgeschlagen",
      description: "Prüfen Sie Ihr Audiogerät und versuchen Sie es erneut.",
    },
    generation: {
      title: "Sprachausgabe fehlgeschlagen",
      description: "Versuchen Sie es erneut oder ändern Sie den Text.",
    },
    urgent: { title: "Phrase konnte nicht vorgezogen werden", description: "Bitte versuchen Sie es erneut." },
    append: { title: "Phrase konnte nicht angehängt werden", description: "Bitte versuchen Sie es erneut." },
    save: {
      title: "Phrase konnte nicht gespeichert werden",
      description: "Die Sprachausgabe konnte nicht erzeugt werden. Versuchen Sie es erneut oder ändern Sie den Text.",
    },
    update: {
      title: "Übersetzung konnte nicht aktualisiert werden",
      description: "Die Sprachausgabe konnte nicht erzeugt werden. Bitte versuchen Sie es erneut.",
    },
  },
  fr: {
    playback: { title: "Échec de la lecture", description: "Vérifiez votre périphérique audio et réessayez." },
    generation: { title: "Échec de la génération vocale", description: "Réessayez ou modifiez le texte." },
    urgent: { title: "Impossible d'insérer la phrase", description: "Veuillez réessayer." },
    append: { title: "Impossible d'ajouter la phrase", description: "Veuillez réessayer." },
    save: {
      title: "Impossible d'enregistrer la phrase",
      description: "La voix n'a pas pu être générée. Réessayez ou modifiez le texte.",
    },
    update: {
      title: "Impossible de mettre à jour la traduction",
      description: "La voix n'a pas pu être générée. Veuillez réessayer.",
    },
  },
  pt: {
    playback: { title: "Falha na reprodução", description: "Verifique seu dispositivo de áudio e tente novamente." },
    generation: { title: "Falha ao gerar a voz", description: "Tente novamente ou altere o texto." },
    urgent: { title: "Falha ao inserir a frase", description: "Tente novamente." },
    append: { title: "Não foi possível adicionar a frase", description: "Tente novamente." },
    save: {
      title: "Não foi possível salvar a frase",
      description: "Não foi possível gerar a voz. Tente novamente ou altere o texto.",
    },
    update: {
      title: "Não foi possível atualizar a tradução",
      description: "Não foi possível gerar a voz. Tente novamente.",
    },
  },
};

export type OriginLanguageKey =
  | "originLanguage"
  | "unknown"
  | "languageHint"
  | "missing"
  | "generate"
  | "confirm"
  | "fillMissing"
  | "failed"
  | "textOnly"
  | "changed";

export const ORIGIN_LANGUAGE_TEXTS: FeatureTexts<Record<OriginLanguageKey, string>> = {
  en: {
    originLanguage: "Original language",
    unknown: "Unknown",
    languageHint: "The language the phrase is written in.",
    missing: "No {language} version yet",
    generate: "Generate {language} version",
    confirm: "Confirm the original language first.",
    fillMissing: "Generate the {language} version before inserting it into the draft.",
    failed: "Could not generate this language version. Please retry.",
    textOnly: "Text only; speech is made when played.",
    changed: "The phrase changed. Please retry.",
  },
  "zh-Hans": {
    originLanguage: "原文语言",
    unknown: "未知",
    languageHint: "短语原文所用的语言。",
    missing: "暂无{language}版本",
    generate: "生成{language}版本",
    confirm: "请先确认原文语言。",
    fillMissing: "请先生成{language}版本，再插入草稿。",
    failed: "无法生成该语言版本，请重试。",
    textOnly: "仅文本；播放时生成语音。",
    changed: "短语已更改，请重试。",
  },
  ja: {
    originLanguage: "原文の言語",
    unknown: "不明",
    languageHint: "フレーズの原文の言語です。",
    missing: "{language}版はまだありません",
    generate: "{language}版を生成",
    confirm: "先に原文の言語を確認してください。",
    fillMissing: "下書きに挿入する前に{language}版を生成してください。",
    failed: "この言語版を生成できませんでした。もう一度お試しください。",
    textOnly: "テキストのみ。音声は再生時に作成されます。",
    changed: "フレーズが変更されました。もう一度お試しください。",
  },
  ko: {
    originLanguage: "원문 언어",
    unknown: "알 수 없음",
    languageHint: "문구 원문의 언어입니다.",
    missing: "아직 {language} 버전이 없습니다",
    generate: "{language} 버전 생성",
    confirm: "먼저 원문 언어를 확인하세요.",
    fillMissing: "초안에 넣기 전에 {language} 버전을 생성하세요.",
    failed: "이 언어 버전을 생성할 수 없습니다. 다시 시도하세요.",
    textOnly: "텍스트만; 음성은 재생할 때 만들어집니다.",
    changed: "문구가 변경되었습니다. 다시 시도하세요.",
  },
  es: {
    originLanguage: "Idioma original",
    unknown: "Desconocido",
    languageHint: "El idioma en que está escrita la frase.",
    missing: "Aún no hay versión en {language}",
    generate: "Generar versión en {language}",
    confirm: "Confirma primero el idioma original.",
    fillMissing: "Genera la versión en {language} antes de insertarla en el borrador.",
    failed: "No se pudo generar esta versión. Inténtalo de nuevo.",
    textOnly: "Solo texto; la voz se crea al reproducir.",
    changed: "La frase ha cambiado. Inténtalo de nuevo.",
  },
  de: {
    originLanguage: "Originalsprache",
    unknown: "Unbekannt",
    languageHint: "Die Sprache, in der die Phrase geschrieben ist.",
    missing: "Noch keine Version auf {language}",
    generate: "Version auf {language} erzeugen",
    confirm: "Bestätigen Sie zuerst die Originalsprache.",
    fillMissing: "Erzeugen Sie die Version auf {language}, bevor Sie sie in den Entwurf einfügen.",
    failed: "Diese Sprachversion konnte nicht erzeugt werden. Bitte erneut versuchen.",
    textOnly: "Nur Text; die Sprachausgabe entsteht beim Abspielen.",
    changed: "Die Phrase wurde geändert. Bitte erneut versuchen.",
  },
  fr: {
    originLanguage: "Langue d'origine",
    unknown: "Inconnue",
    languageHint: "La langue dans laquelle la phrase est écrite.",
    missing: "Pas encore de version en {language}",
    generate: "Générer la version en {language}",
    confirm: "Confirmez d'abord la langue d'origine.",
    fillMissing: "Générez la version en {language} avant de l'insérer dans le brouillon.",
    failed: "Impossible de générer cette version. Veuillez réessayer.",
    textOnly: "Texte uniquement ; la voix est créée à la lecture.",
    changed: "La phrase a changé. Veuillez réessayer.",
  },
  pt: {
    originLanguage: "Idioma original",
    unknown: "Desconhecido",
    languageHint: "O idioma em que a frase está escrita.",
    missing: "Ainda não há versão em {language}",
    generate: "Gerar versão em {language}",
    confirm: "Confirme primeiro o idioma original.",
    fillMissing: "Gere a versão em {language} antes de inseri-la no rascunho.",
    failed: "Não foi possível gerar esta versão. Tente novamente.",
    textOnly: "Somente texto; a voz é criada ao reproduzir.",
    changed: "A frase mudou. Tente novamente.",
  },
};

export function playbackMessage(key: PlaybackMessageKey): { title: string; description: string } {
  return textsIn(PLAYBACK_MESSAGES, currentUiLanguage())[key];
}

export function originText(key: OriginLanguageKey, language?: string): string {
  const text = textsIn(ORIGIN_LANGUAGE_TEXTS, currentUiLanguage())[key];
  return language === undefined ? text : text.replace("{language}", language);
}
