// The host events of the live conversation, wired into the conversation store.
import { listenNativeEvent, unlistenWithRetry, type UnlistenFn } from "../shell/bridge";
import type { CaptionRecord, NativeEventName, NativeEvents } from "../shell/nativeEvents";
import type { Caption, CaptionKind } from "./captions";
import type { ConversationStore } from "./conversationStore";

type CaptionEventName =
  "realtime-segment-pending" | "realtime-draft-translation" | "realtime-segment" | "realtime-segment-failed";

const CAPTION_EVENTS: Array<[CaptionEventName, CaptionKind]> = [
  ["realtime-segment-pending", "pending"],
  ["realtime-draft-translation", "provisional"],
  ["realtime-segment", "completed"],
  ["realtime-segment-failed", "failed"],
];

function captionList(
  list: readonly CaptionRecord[],
  languages: { sourceLang?: string; targetLang?: string } = {},
): Caption[] {
  return list.map((c) => {
    const caption: Caption = { id: c.id, original: c.original, revision: c.revision };
    if (languages.sourceLang !== undefined) caption.sourceLang = languages.sourceLang;
    if (languages.targetLang !== undefined) caption.targetLang = languages.targetLang;
    return caption;
  });
}

export interface ConversationEventHooks {
  /** A completed caption changed the segments (route-error auto-dismissal). */
  onCompletedCaption?: (id: string | null) => void;
  onAutoSaveChanged?: (enabled: boolean) => void;
  onTranscriptSaveError?: () => void;
}

/** Registers every handler; resolves to one function that removes them all. */
export async function connectConversationEvents(
  store: ConversationStore,
  hooks: ConversationEventHooks = {},
): Promise<() => void> {
  const onCaption = (kind: CaptionKind, c: NativeEvents[CaptionEventName]) => {
    const original = c.original.trim();
    const translated = "translated" in c ? c.translated.trim() : "";
    if (!original && !translated) return;
    const languages =
      "sourceLang" in c
        ? { sourceLang: c.sourceLang, targetLang: c.targetLang }
        : { sourceLang: undefined, targetLang: undefined };
    if (typeof c.id !== "string") {
      if (kind !== "completed") return;
      const entry = store.appendSegment("listen", original, translated, undefined, languages);
      hooks.onCompletedCaption?.(entry.id);
      return;
    }
    const update = { id: c.id, original, translated, revision: c.revision ?? 0, ...languages };
    if (update.sourceLang === undefined) delete update.sourceLang;
    if (update.targetLang === undefined) delete update.targetLang;
    const changed = store.applyListenCaption(update, kind);
    if (changed && kind === "completed") hooks.onCompletedCaption?.(c.id);
  };

  const offs: UnlistenFn[] = [];
  const on = async <E extends NativeEventName>(name: E, handle: (payload: NativeEvents[E]) => void) => {
    offs.push(await listenNativeEvent(name, (e) => handle(e.payload)));
  };
  try {
    await on("realtime-caption-drafts", (p) =>
      store.setListenCaptionDrafts(captionList(p.segments, { sourceLang: p.sourceLang, targetLang: p.targetLang })),
    );
    for (const [name, kind] of CAPTION_EVENTS) await on(name, (p) => onCaption(kind, p));
    await on("realtime-stopped", (p) => {
      if (p.direction === "speak") {
        store.setSpeakActive(false);
        return;
      }
      store.finishListenCaptions(captionList(p.unfinished ?? []));
      store.setListenActive(false);
    });
    await on("realtime-resumed", (p) => {
      const direction = p.direction === "speak" ? "speak" : "listen";
      store.clearDirectionDraft(direction);
      if (direction === "speak") store.setSpeakActive(true);
      else store.setListenActive(true);
    });
    // Recognised speech not sent yet has no translation.
    await on("speak-transcript-interim", (p) =>
      store.setSpeakDraft(p.original.trim(), "", { sourceLang: p.sourceLang, targetLang: p.targetLang }),
    );
    await on("speak-transcript-segment", (p) => {
      const original = p.original.trim();
      const translated = p.translated.trim();
      if (!original && !translated) return;
      store.appendSegment("speak", original, translated, p.mode, {
        sourceLang: p.sourceLang,
        targetLang: p.targetLang,
      });
    });
    await on("auto-save-changed", (p) => {
      store.setAutoSave(p.enabled);
      hooks.onAutoSaveChanged?.(p.enabled);
    });
    await on("transcript-save-error", () => hooks.onTranscriptSaveError?.());
  } catch (error) {
    for (const off of offs) void unlistenWithRetry(off);
    throw error;
  }
  return () => {
    for (const off of offs) void unlistenWithRetry(off);
  };
}
