// The English wording that the product's texts are defined by, word for word:
// the dictionaries may reword nothing here (other languages keep their own).
import { describe, expect, it } from "vitest";
import { buildUiTexts, type TextKey } from "../../../src/i18n/texts";
import { WORKSPACE_TEXTS } from "../../../src/i18n/features/workspace";

const MAIN: Partial<Record<TextKey, string>> = {
  // safety review of a reply
  safetyDifferenceNumber: "Check number differences",
  safetyDifferenceDate: "Check date or time differences",
  safetyDifferenceAmount: "Check amount differences",
  safetyDifferenceName: "Possible name or proper-noun difference",
  safetyDifferenceNegation: "Check negation differences",
  safetyEvidenceSource: "Source",
  safetyEvidenceTranslation: "Translation",
  safetyNoValue: "none detected",
  // frame, settings and help
  openMeetingRecapTitle: "Open professional bilingual meeting recap",
  generalDescription: "Manage application preferences on this device.",
  helpTitle: "Meeting audio setup",
  helpQuickSetupTitle: "Confirmation checklist",
  helpListenTitle: "Listen direction",
  helpSpeakTitle: "Speak direction",
  helpAudioRouteTitle: "Recommended audio setup",
  helpTroubleshootingTitle: "If audio feels wrong",
  helpLegalSupportTitle: "Legal and support",
  preflightTitle: "Meeting preparation",
  preflightOpen: "Open meeting preparation",
  preflightClose: "Close meeting preparation",
  runtimeErrorActionOpenDiagnostics: "Help & Diagnostics",
  // speak controls
  localMonitorEnable: "Local monitor off: only send to virtual mic. Click to turn on.",
  localMonitorDisable: "Local monitor on: also play to speakers so you can hear it. Click to turn off.",
  // transcripts page
  clearAllRecords: "Clear All Records",
  clearAllConfirm: "Delete all transcript records? This action cannot be undone.",
  transcriptCleared: "All records cleared",
  transcriptNoRecords: "No records yet",
  historyRecords: "History",
  // diagnostics
  diagnosticSendTitle: "Send diagnostics to technical support",
  // captions
  meetingSubtitles: "Meeting subtitles",
  conversationLanguageTitle: "Conversation languages",
};

const WORKSPACE: Record<string, string> = {
  stackedLayout: "Stack vertically",
  sideBySideLayout: "Arrange side by side",
  minimizeFailed: "Could not minimize the main window",
  tagline: "Bilingual conversations, naturally",
  session: "Current session",
  records: "Session history",
  resources: "Saved content",
  settings: "Settings",
  account: "Account",
  help: "Help & diagnostics",
  hideMenu: "Hide sidebar",
  showMenu: "Show sidebar",
  navigation: "Main navigation",
  resourcesHint: "Prepare common phrases and meeting context packs here, then use them during your conversation.",
  recap: "Generate meeting recap",
  stopCurrent: "Stop current speech",
};

describe("English texts", () => {
  it("the main dictionary reads as defined", () => {
    const en = buildUiTexts("en");
    const got = Object.fromEntries((Object.keys(MAIN) as TextKey[]).map((k) => [k, en[k]]));
    expect(got).toEqual(MAIN);
  });

  it("the workspace dictionary reads as defined", () => {
    const en = WORKSPACE_TEXTS.en as unknown as Record<string, string>;
    const got = Object.fromEntries(Object.keys(WORKSPACE).map((k) => [k, en[k]]));
    expect(got).toEqual(WORKSPACE);
  });
});
