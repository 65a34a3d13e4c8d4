// Labels of the actions a toast can offer.
import type { FeatureTexts } from "../featureDictionary";

export type ToastActionName = "account" | "audio" | "help";

export const TOAST_ACTION_TEXTS: FeatureTexts<Record<ToastActionName, string>> = {
  en: { account: "Open account", audio: "Open audio setup", help: "Help & Diagnostics" },
  "zh-Hans": { account: "打开账户", audio: "打开音频设置", help: "帮助与诊断" },
  ja: { account: "アカウントを開く", audio: "オーディオ設定を開く", help: "ヘルプと診断" },
  ko: { account: "계정 열기", audio: "오디오 설정 열기", help: "도움말 및 진단" },
  es: { account: "Abrir cuenta", audio: "Abrir configuración de audio", help: "Ayuda y diagnóstico" },
  de: { account: "Konto öffnen", audio: "Audio-Einrichtung öffnen", help: "Hilfe & Diagnose" },
  fr: { account: "Ouvrir le compte", audio: "Ouvrir la configuration audio", help: "Aide et diagnostic" },
  pt: { account: "Abrir conta", audio: "Abrir configuração de áudio", help: "Ajuda e diagnóstico" },
};
