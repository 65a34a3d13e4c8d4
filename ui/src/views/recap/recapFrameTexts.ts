import type { UiLanguage } from "../../i18n/languages";

export interface RecapFrameTexts {
  title: string;
  subtitle: string;
  sessions: string;
  noSessions: string;
  recap: string;
  recapHint: string;
}

export const RECAP_FRAME_TEXTS: Record<UiLanguage, RecapFrameTexts> = {
  en: {
    title: "Professional Meeting Recap",
    subtitle: "Turn saved transcripts into a recap with evidence for every item.",
    sessions: "Transcript sessions",
    noSessions: "No saved transcripts yet.",
    recap: "Recap",
    recapHint: "Select sessions to generate a recap.",
  },
  "zh-Hans": {
    title: "专业会议纪要",
    subtitle: "将已保存的记录整理成纪要，每一项都附有依据。",
    sessions: "记录会话",
    noSessions: "还没有已保存的记录。",
    recap: "纪要",
    recapHint: "选择会话以生成纪要。",
  },
  ja: {
    title: "プロフェッショナル議事録",
    subtitle: "保存した文字起こしから、各項目に根拠を添えた議事録を作成します。",
    sessions: "文字起こしセッション",
    noSessions: "保存された文字起こしはまだありません。",
    recap: "議事録",
    recapHint: "セッションを選ぶと議事録を作成できます。",
  },
  ko: {
    title: "전문 회의 요약",
    subtitle: "저장된 기록을 항목마다 근거가 있는 요약으로 만듭니다.",
    sessions: "기록 세션",
    noSessions: "저장된 기록이 아직 없습니다.",
    recap: "요약",
    recapHint: "세션을 선택하면 요약을 생성합니다.",
  },
  es: {
    title: "Resumen profesional de reuniones",
    subtitle: "Convierte las transcripciones guardadas en un resumen con pruebas para cada punto.",
    sessions: "Sesiones transcritas",
    noSessions: "Aún no hay transcripciones guardadas.",
    recap: "Resumen",
    recapHint: "Selecciona sesiones para generar un resumen.",
  },
  de: {
    title: "Professionelle Meeting-Zusammenfassung",
    subtitle: "Machen Sie aus gespeicherten Transkripten eine Zusammenfassung mit Belegen für jeden Punkt.",
    sessions: "Transkript-Sitzungen",
    noSessions: "Noch keine gespeicherten Transkripte.",
    recap: "Zusammenfassung",
    recapHint: "Wählen Sie Sitzungen aus, um eine Zusammenfassung zu erstellen.",
  },
  fr: {
    title: "Compte rendu de réunion professionnel",
    subtitle: "Transformez les transcriptions enregistrées en compte rendu, chaque point étant justifié.",
    sessions: "Sessions transcrites",
    noSessions: "Aucune transcription enregistrée pour l’instant.",
    recap: "Compte rendu",
    recapHint: "Sélectionnez des sessions pour générer un compte rendu.",
  },
  pt: {
    title: "Resumo profissional de reunião",
    subtitle: "Transforme transcrições salvas em um resumo com evidências para cada item.",
    sessions: "Sessões transcritas",
    noSessions: "Ainda não há transcrições salvas.",
    recap: "Resumo",
    recapHint: "Selecione sessões para gerar um resumo.",
  },
};
