// Texts of the sign-in gate.
import type { FeatureTexts } from "../featureDictionary";

export interface SignInGateTexts {
  signInTitle: string;
  signInBody: string;
}

export const SIGN_IN_GATE_TEXTS: FeatureTexts<SignInGateTexts> = {
  en: {
    signInTitle: "Sign in required",
    signInBody: "Parlanto's live translation and voice services are for registered members. Sign in to continue.",
  },
  "zh-Hans": {
    signInTitle: "需要登录",
    signInBody: "Parlanto 的实时翻译和语音服务仅面向已注册并登录的会员。请登录后继续。",
  },
  ja: {
    signInTitle: "サインインが必要です",
    signInBody:
      "Parlanto のライブ翻訳と音声サービスは、登録済みでサインインしたメンバー向けです。続けるにはサインインしてください。",
  },
  ko: {
    signInTitle: "로그인이 필요합니다",
    signInBody:
      "Parlanto의 실시간 번역 및 음성 서비스는 가입 후 로그인한 회원만 이용할 수 있습니다. 계속하려면 로그인하세요.",
  },
  es: {
    signInTitle: "Inicio de sesión necesario",
    signInBody:
      "Los servicios de traducción en vivo y de voz de Parlanto son para miembros registrados con sesión iniciada. Inicia sesión para continuar.",
  },
  de: {
    signInTitle: "Anmeldung erforderlich",
    signInBody:
      "Die Live-Übersetzung und die Sprachdienste von Parlanto stehen registrierten, angemeldeten Mitgliedern zur Verfügung. Melden Sie sich an, um fortzufahren.",
  },
  fr: {
    signInTitle: "Connexion requise",
    signInBody:
      "La traduction en direct et les services vocaux de Parlanto sont réservés aux membres inscrits et connectés. Connectez-vous pour continuer.",
  },
  pt: {
    signInTitle: "É necessário entrar",
    signInBody:
      "A tradução ao vivo e os serviços de voz do Parlanto são para membros registrados e conectados. Entre para continuar.",
  },
};
