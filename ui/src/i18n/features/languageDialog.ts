// Texts of the conversation language dialog.
import type { FeatureTexts } from "../featureDictionary";

export interface LanguageDialogTexts {
  linked: string;
  independent: string;
  linkedHint: string;
  independentHint: string;
  apply: string;
  source: string;
  target: string;
}

export const LANGUAGE_DIALOG_TEXTS: FeatureTexts<LanguageDialogTexts> = {
  en: {
    linked: "Linked languages",
    independent: "Advanced · separate directions",
    linkedHint: "Use the same pair of languages for listening and replying.",
    independentHint: "Set the source and target language separately for each direction.",
    apply: "Apply languages",
    source: "Source",
    target: "Target",
  },
  "zh-Hans": {
    linked: "关联语言",
    independent: "高级 · 分别设置方向",
    linkedHint: "听和回复使用同一对语言。",
    independentHint: "为每个方向分别设置源语言和目标语言。",
    apply: "应用语言",
    source: "源语言",
    target: "目标语言",
  },
  ja: {
    linked: "言語を連動",
    independent: "詳細 · 方向ごとに設定",
    linkedHint: "聞き取りと返信に同じ言語ペアを使います。",
    independentHint: "方向ごとに元の言語と翻訳先の言語を設定します。",
    apply: "言語を適用",
    source: "元の言語",
    target: "翻訳先",
  },
  ko: {
    linked: "연결된 언어",
    independent: "고급 · 방향별 설정",
    linkedHint: "듣기와 답변에 같은 언어 쌍을 사용합니다.",
    independentHint: "방향마다 원본 언어와 대상 언어를 따로 설정합니다.",
    apply: "언어 적용",
    source: "원본",
    target: "대상",
  },
  es: {
    linked: "Idiomas vinculados",
    independent: "Avanzado · direcciones separadas",
    linkedHint: "Usa el mismo par de idiomas para escuchar y responder.",
    independentHint: "Define el idioma de origen y de destino por separado para cada dirección.",
    apply: "Aplicar idiomas",
    source: "Origen",
    target: "Destino",
  },
  de: {
    linked: "Verknüpfte Sprachen",
    independent: "Erweitert · getrennte Richtungen",
    linkedHint: "Dasselbe Sprachpaar zum Zuhören und Antworten verwenden.",
    independentHint: "Ausgangs- und Zielsprache für jede Richtung getrennt festlegen.",
    apply: "Sprachen übernehmen",
    source: "Ausgangssprache",
    target: "Zielsprache",
  },
  fr: {
    linked: "Langues liées",
    independent: "Avancé · directions séparées",
    linkedHint: "Utiliser la même paire de langues pour écouter et répondre.",
    independentHint: "Définir séparément la langue source et la langue cible de chaque direction.",
    apply: "Appliquer les langues",
    source: "Source",
    target: "Cible",
  },
  pt: {
    linked: "Idiomas vinculados",
    independent: "Avançado · direções separadas",
    linkedHint: "Use o mesmo par de idiomas para ouvir e responder.",
    independentHint: "Defina o idioma de origem e de destino separadamente para cada direção.",
    apply: "Aplicar idiomas",
    source: "Origem",
    target: "Destino",
  },
};
