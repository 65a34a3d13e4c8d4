// The included voices, shown until the service's catalogue arrives, and the
// sentence each voice language is previewed with.
import type { TtsGender } from "../storage/keys";

export type VoiceStatus = "ready" | "creating" | "uncertain" | "failed" | "deleting";

export interface CatalogVoice {
  id: string;
  name: string;
  language: string;
  availableLanguages?: string[];
  recordingLanguage?: string;
  kind: "preset" | "clone";
  origin: string;
  status: VoiceStatus;
  version: number;
}

export interface VoiceQuota {
  selfUsed?: number;
  selfLimit?: number;
  creationAttemptsUsed?: number;
  creationAttemptsLimit?: number;
  importedUsed?: number;
}

export interface VoiceCatalog {
  voices: CatalogVoice[];
  model: string;
  quota?: VoiceQuota;
}

export interface PresetVoice {
  id: string;
  name: string;
  language: string;
  gender: TtsGender;
}

const F = "female" as const;
const M = "male" as const;
const table: Array<[string, Array<[string, string, TtsGender]>]> = [
  [
    "en",
    [
      ["female", "Charlotte - Heiress", F],
      ["male", "Theo - Modern Narrator", M],
      ["db6b0ed5-d5d3-463d-ae85-518a07d3c2b4", "Skylar", F],
      ["62ae83ad-4f6a-430b-af41-a9bede9286ca", "Gemma", F],
      ["47c38ca4-5f35-497b-b1a3-415245fb35e1", "Daniel", M],
      ["ef191366-f52f-447a-a398-ed8c0f2943a1", "Archie", M],
    ],
  ],
  [
    "zh",
    [
      ["female", "Carol - Task Coach", F],
      ["male", "Grant - Friendly Support", M],
      ["6eb8965c-e295-47bd-a9e4-3eeebb3abcff", "Jing", F],
      ["7a5d4663-88ae-47b7-808e-8f9b9ee4127b", "Hua", F],
      ["653b9445-ae0c-4312-a3ce-375504cff31e", "Liu", M],
      ["16212f18-4955-4be9-a6cd-2196ce2c11d1", "Hao", M],
    ],
  ],
  [
    "ja",
    [
      ["female", "Yumiko - Friendly Agent", F],
      ["male", "Daisuke - Businessman", M],
      ["498e7f37-7fa3-4e2c-b8e2-8b6e9276f956", "Aiko", F],
      ["861213b7-f057-45c8-9527-0f4c144f1a03", "Haruka", F],
      ["aa3ccc4a-cfd8-405c-acf5-1873a527b006", "Naoki", M],
      ["33658a29-5982-44c5-9114-0b2c31e100b4", "Kyo", M],
    ],
  ],
  // The German "male" default names a female voice; the filter goes by this table.
  [
    "de",
    [
      ["female", "Karin - Companion", F],
      ["male", "German Reporter Woman", F],
      ["2578354e-4b18-4d28-832c-5943344b7085", "Klara", F],
      ["ac197a78-cec7-4c50-93e5-93bdc1910b11", "Jennifer", F],
      ["4ad22058-7cb6-402c-a115-196cbfc25dce", "Moritz", M],
      ["f6f315e4-4fb3-4440-92ea-2edb01f9bf1b", "Hermann", M],
    ],
  ],
  [
    "es",
    [
      ["female", "Ximena - Calm Navigator", F],
      ["male", "Darío - Steady Operator", M],
      ["a7beff01-8f8b-4809-bfe6-e2166e57e0c2", "Iria", F],
      ["9b67072c-d46c-465d-87dc-f7a1c6db2bf3", "Ramon", M],
    ],
  ],
  [
    "fr",
    [
      ["female", "Inès - Poised Communicator", F],
      ["male", "Mathis - Analytical Explanator", M],
      ["92579402-6868-412e-b845-3efed0be7a9e", "Jade", F],
      ["f5e6c270-2aa9-463f-b48b-579a39284ce2", "Félix", M],
    ],
  ],
  [
    "pt",
    [
      ["female", "Eloá - Engaging Explainer", F],
      ["male", "Felipe - Warm Assistant", M],
      ["8a6d0b8e-8cd8-4952-a41e-b7af18662135", "Helena", F],
      ["d4b44b9a-82bc-4b65-b456-763fce4c52f9", "Beatriz", F],
      ["b1d18488-4aaa-47e7-9e4b-483c90a67968", "Matias", M],
    ],
  ],
  [
    "ko",
    [
      ["female", "Haeun - Polished Presence", F],
      ["male", "Taehyun - Friendly Host", M],
      ["7706804e-ea85-443a-968a-b9bf363bdde8", "Minji", F],
      ["15628352-2ede-4f1b-89e6-ceda0c983fbc", "Jiwoo", F],
      ["89f4372f-1f73-4b85-8e1e-5d24ed8bc826", "Jaewon", M],
    ],
  ],
  [
    "it",
    [
      ["female", "Elena - Client Liaison", F],
      ["male", "Fabio - Logistics Expert", M],
      ["d718e944-b313-4998-b011-d1cc078d4ef3", "Liv", F],
      ["ee16f140-f6dc-490e-a1ed-c1d537ea0086", "Lorenzo", M],
      ["c8403b5c-6465-4396-9065-a440d376528a", "Alessio", M],
    ],
  ],
  [
    "nl",
    [
      ["female", "Sanne - Clear Companion", F],
      ["male", "Lucas - Storyteller", M],
      ["96355f3d-0179-4c9a-a8d8-11ef0779a9b8", "Noa", F],
      ["de075c71-b2dd-4723-848d-ea9aa9cd010b", "Fleur", F],
      ["da743a82-ddf2-4d9b-8eb8-ff67ca0b138e", "Stijn", M],
      ["95e9fdaf-cf0b-4739-b1de-3350ca50774a", "Thijs", M],
    ],
  ],
  [
    "ru",
    [
      ["female", "Tatiana - Friendly Storyteller", F],
      ["male", "Sergei - Steady Supporter", M],
      ["7a62541e-5492-410e-95ff-3abd096fce87", "Natalia", F],
      ["888b7df4-e165-4852-bfec-0ab2b96aaa46", "Dmitri", M],
    ],
  ],
  [
    "hi",
    [
      ["female", "Siya - Bright Conversationalist", F],
      ["male", "Kabir - Service Integrator", M],
      ["e6b71342-48f1-4c70-a13a-d197b176ff24", "Sana", F],
      ["a81fccdc-5595-4dfc-ae76-4de6a515b8a2", "Meera", F],
      ["4877b818-c7fe-4c89-b1cf-eadf8e23da72", "Rohan", M],
      ["910fb75e-1d20-4840-ac63-ac6b26a71bdc", "Dev", M],
    ],
  ],
];

export const PRESET_VOICES: readonly PresetVoice[] = table.flatMap(([language, rows]) =>
  rows.map(([suffix, name, gender]) => ({ id: `preset.${language}.${suffix}`, name, language, gender })),
);

const BY_ID = new Map(PRESET_VOICES.map((v) => [v.id, v]));

export function presetVoice(id: string): PresetVoice | undefined {
  return BY_ID.get(id);
}

export const VOICE_LANGUAGES = ["en", "zh", "ja", "de", "es", "fr", "pt", "ko", "it", "nl", "ru", "hi"] as const;

/** The included voices as catalogue entries, until the service's list is known. */
export function builtinCatalogVoices(): CatalogVoice[] {
  return PRESET_VOICES.map((v) => ({
    id: v.id,
    name: v.name,
    language: v.language,
    kind: "preset",
    origin: "preset",
    status: "ready",
    version: 1,
  }));
}

export const PREVIEW_SENTENCES: Record<(typeof VOICE_LANGUAGES)[number], string> = {
  en: "Hello, this is a sample voice for your calls.",
  zh: "你好，这是一段通话语音试听。",
  ja: "こんにちは、これは通話用のサンプル音声です。",
  de: "Hallo, dies ist eine Beispielstimme für Ihre Anrufe.",
  es: "Hola, esta es una voz de muestra para tus llamadas.",
  fr: "Bonjour, voici une voix d'exemple pour vos appels.",
  pt: "Olá, esta é uma voz de exemplo para suas chamadas.",
  ko: "안녕하세요, 통화에 사용할 샘플 음성입니다.",
  it: "Ciao, questa è una voce di esempio per le tue chiamate.",
  nl: "Hallo, dit is een voorbeeldstem voor je gesprekken.",
  ru: "Здравствуйте, это пример голоса для ваших звонков.",
  hi: "नमस्ते, यह आपकी कॉल के लिए एक नमूना आवाज़ है।",
};

export function previewSentence(language: string): string | null {
  return (PREVIEW_SENTENCES as Record<string, string>)[language] ?? null;
}

export function voiceLanguages(v: CatalogVoice): string[] {
  return Array.isArray(v.availableLanguages) && v.availableLanguages.length > 0 ? v.availableLanguages : [v.language];
}

const DEFAULT_PRESET = /^preset\.[a-z]{2}\.(female|male)$/;

/** The name shown for a voice: the table's name for the default presets. */
export function voiceDisplayName(v: CatalogVoice): string {
  if (v.kind === "preset" && (DEFAULT_PRESET.test(v.id) || v.name === "female" || v.name === "male")) {
    return presetVoice(v.id)?.name ?? v.name;
  }
  return v.name;
}
