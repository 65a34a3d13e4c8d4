// Texts of the industry-module usage and risk notice.
import type { FeatureTexts } from "../featureDictionary";

export interface RiskNoticeTexts {
  title: string;
  body: string;
  more: string;
  details: string;
}

export const RISK_NOTICE_TEXTS: FeatureTexts<RiskNoticeTexts> = {
  en: {
    title: "Usage notes and risk notice",
    body: "Industry modules provide translation terminology and meeting context references. Recognition, translation and speech output may be inaccurate. Verify important content. Parlanto is not suitable for emergency, medical, legal, financial or other high-risk communication affecting safety or major rights.",
    more: "Scope and limitations",
    details:
      "The built-in content is AI-generated and is not a substitute for professional review or advice. Selecting a module does not certify translation accuracy or suitability for a regulated activity. Do not use Parlanto for diagnosis, treatment, medication decisions or emergency response. Removing medical modules does not make general translation safe for these uses.",
  },
  "zh-Hans": {
    title: "使用说明与风险提示",
    body: "行业模块提供翻译术语和会议背景参考。识别、翻译和语音输出可能不准确，请核实重要内容。Parlanto 不适用于紧急、医疗、法律、金融或其他涉及安全或重大权益的高风险沟通。",
    more: "适用范围与限制",
    details:
      "内置内容由 AI 生成，不能替代专业审核或建议。选择模块并不代表翻译准确，也不代表适用于受监管的活动。请勿将 Parlanto 用于诊断、治疗、用药决策或应急响应。移除医疗模块并不会使通用翻译适用于这些用途。",
  },
  ja: {
    title: "ご利用上の注意とリスクのお知らせ",
    body: "業界モジュールは翻訳用語と会議の背景情報を提供します。認識、翻訳、音声出力は不正確な場合があります。重要な内容は必ず確認してください。Parlanto は、緊急、医療、法律、金融など、安全や重大な権利に関わる高リスクのコミュニケーションには適していません。",
    more: "適用範囲と制限",
    details:
      "内蔵コンテンツは AI により生成されたもので、専門家によるレビューや助言に代わるものではありません。モジュールを選択しても、翻訳の正確さや規制対象の活動への適合性は保証されません。診断、治療、投薬の判断、緊急対応に Parlanto を使用しないでください。医療モジュールを外しても、一般翻訳がこれらの用途に安全になるわけではありません。",
  },
  ko: {
    title: "사용 안내 및 위험 고지",
    body: "업계 모듈은 번역 용어와 회의 배경 참고 정보를 제공합니다. 인식, 번역 및 음성 출력은 부정확할 수 있으니 중요한 내용은 반드시 확인하세요. Parlanto는 응급, 의료, 법률, 금융 등 안전이나 중대한 권리에 영향을 주는 고위험 소통에는 적합하지 않습니다.",
    more: "적용 범위 및 제한",
    details:
      "기본 제공 콘텐츠는 AI로 생성되었으며 전문가의 검토나 조언을 대신하지 않습니다. 모듈을 선택해도 번역의 정확성이나 규제 대상 활동에 대한 적합성이 보장되지 않습니다. 진단, 치료, 투약 결정 또는 응급 대응에 Parlanto를 사용하지 마세요. 의료 모듈을 제거해도 일반 번역이 이러한 용도에 안전해지지는 않습니다.",
  },
  es: {
    title: "Notas de uso y aviso de riesgos",
    body: "Los módulos del sector aportan terminología de traducción y referencias de contexto para reuniones. El reconocimiento, la traducción y la voz pueden ser inexactos. Verifica el contenido importante. Parlanto no es adecuado para comunicaciones de emergencia, médicas, legales, financieras u otras de alto riesgo que afecten a la seguridad o a derechos importantes.",
    more: "Alcance y limitaciones",
    details:
      "El contenido integrado está generado por IA y no sustituye una revisión ni un asesoramiento profesional. Seleccionar un módulo no certifica la exactitud de la traducción ni su idoneidad para una actividad regulada. No uses Parlanto para diagnósticos, tratamientos, decisiones sobre medicación ni respuestas a emergencias. Quitar los módulos médicos no hace que la traducción general sea segura para estos usos.",
  },
  de: {
    title: "Nutzungshinweise und Risikohinweis",
    body: "Branchenmodule liefern Übersetzungsterminologie und Kontext für Besprechungen. Erkennung, Übersetzung und Sprachausgabe können ungenau sein. Prüfen Sie wichtige Inhalte. Parlanto eignet sich nicht für Notfall-, medizinische, rechtliche, finanzielle oder andere risikoreiche Kommunikation, die Sicherheit oder wesentliche Rechte betrifft.",
    more: "Umfang und Grenzen",
    details:
      "Die integrierten Inhalte sind KI-generiert und ersetzen keine fachliche Prüfung oder Beratung. Die Auswahl eines Moduls bestätigt weder die Genauigkeit der Übersetzung noch die Eignung für eine regulierte Tätigkeit. Verwenden Sie Parlanto nicht für Diagnosen, Behandlungen, Medikationsentscheidungen oder Notfalleinsätze. Das Entfernen medizinischer Module macht die allgemeine Übersetzung für diese Zwecke nicht sicher.",
  },
  fr: {
    title: "Notes d'utilisation et avertissement sur les risques",
    body: "Les modules sectoriels fournissent une terminologie de traduction et des références de contexte pour les réunions. La reconnaissance, la traduction et la voix peuvent être inexactes. Vérifiez les contenus importants. Parlanto ne convient pas aux communications d'urgence, médicales, juridiques, financières ou à d'autres communications à haut risque touchant la sécurité ou des droits importants.",
    more: "Portée et limites",
    details:
      "Le contenu intégré est généré par IA et ne remplace pas une relecture ou un conseil professionnel. Sélectionner un module ne garantit ni l'exactitude de la traduction ni son adéquation à une activité réglementée. N'utilisez pas Parlanto pour un diagnostic, un traitement, des décisions de médication ou une intervention d'urgence. Retirer les modules médicaux ne rend pas la traduction générale sûre pour ces usages.",
  },
  pt: {
    title: "Notas de uso e aviso de riscos",
    body: "Os módulos do setor fornecem terminologia de tradução e referências de contexto para reuniões. O reconhecimento, a tradução e a fala podem ser imprecisos. Verifique o conteúdo importante. O Parlanto não é adequado para comunicações de emergência, médicas, jurídicas, financeiras ou outras de alto risco que afetem a segurança ou direitos importantes.",
    more: "Escopo e limitações",
    details:
      "O conteúdo integrado é gerado por IA e não substitui revisão ou aconselhamento profissional. Selecionar um módulo não certifica a precisão da tradução nem a adequação a uma atividade regulamentada. Não use o Parlanto para diagnóstico, tratamento, decisões sobre medicação ou resposta a emergências. Remover os módulos médicos não torna a tradução geral segura para esses usos.",
  },
};
