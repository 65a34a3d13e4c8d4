// Commands on the `ui` section: the reply composer's draft and operations, and
// the floating window's layout.
import type { CommandContext, CommandHandlers } from "./context";

type ComposerCommand =
  | "source"
  | "appendSource"
  | "translation"
  | "safety"
  | "phrasesCollapsed"
  | "phraseEditor"
  | "preview"
  | "direct"
  | "confirmed"
  | "cancel"
  | "layout";

export function composerCommands({ deps }: CommandContext): CommandHandlers<ComposerCommand> {
  const ui = deps.ui;
  // Source and translation edits wait while the composer translates or sends.
  const composing = () => ui.get().translating || ui.get().submitting;
  return {
    source: ({ value }) => {
      if (!composing()) ui.setSource(String(value ?? ""));
      return true;
    },
    appendSource: ({ value }) => {
      if (!composing()) ui.appendSource(String(value ?? ""));
      return true;
    },
    translation: ({ value }) => {
      if (!composing()) ui.setTranslation(String(value ?? ""));
      return true;
    },
    // The safety switch also moves the segmented send mode.
    safety: ({ value }) => (deps.speak.controller.setSafety(Boolean(value)), true),
    phrasesCollapsed: ({ value }) => (ui.setPresetsCollapsed(Boolean(value)), true),
    phraseEditor: ({ value }) => (ui.setPhraseEditor(value), true),
    preview: () => ui.preview().then(() => true),
    direct: () => ui.direct().then(() => true),
    confirmed: () => ui.confirmed().then(() => true),
    cancel: () => (ui.cancel(), true),
    layout: ({ value }) => (ui.setFloatingLayout(value === "reply" ? "reply" : "captions"), true),
  };
}
