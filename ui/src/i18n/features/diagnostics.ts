// The alert shown when diagnostic details cannot be copied to the clipboard.
import type { FeatureTexts } from "../featureDictionary";

export const COPY_FAILED_TEXTS: FeatureTexts<{ copyFailed: string }> = {
  en: { copyFailed: "Could not copy diagnostic details. Check clipboard access and try again." },
  "zh-Hans": { copyFailed: "无法复制诊断详情。请检查剪贴板权限后重试。" },
  ja: {
    copyFailed: "診断の詳細をコピーできませんでした。クリップボードへのアクセスを確認して、もう一度お試しください。",
  },
  ko: { copyFailed: "진단 세부 정보를 복사할 수 없습니다. 클립보드 접근 권한을 확인한 후 다시 시도하세요." },
  es: {
    copyFailed:
      "No se pudieron copiar los detalles del diagnóstico. Comprueba el acceso al portapapeles e inténtalo de nuevo.",
  },
  de: {
    copyFailed:
      "Die Diagnosedetails konnten nicht kopiert werden. Prüfen Sie den Zugriff auf die Zwischenablage und versuchen Sie es erneut.",
  },
  fr: {
    copyFailed: "Impossible de copier les détails du diagnostic. Vérifiez l'accès au presse-papiers et réessayez.",
  },
  pt: {
    copyFailed:
      "Não foi possível copiar os detalhes do diagnóstico. Verifique o acesso à área de transferência e tente novamente.",
  },
};
