// The host events of the live conversation, wired into the conversation store.
import { listenNativeEvent, unlistenWithRetry, type UnlistenFn } from "../shell/bridge";
import type { NativeEventName } from "../shell/nativeEvents";
import type { Caption, CaptionKind } from "./captions";
import type { ConversationStore } from "./conversationStore";

type Json = Record<string, unknown>;
const record = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const text = (v: unknown) => (typeof v === "string" ? v : "");
const optText = (v: unknown) => (typeof v === "string" ? v : undefined);
const revisionOf = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

const CAPTION_EVENTS: Array<[NativeEventName, CaptionKind]> = [
  ["realtime-segment-pending", "pending"],
  ["realtime-draft-translation", "provisional"],
  ["realtime-segment", "completed"],
  ["realtime-segment-failed", "failed"],
];

function captionList(v: unknown, fallback: { sourceLang?: string; targetLang?: string } = {}): Caption[] {
  if (!Array.isArray(v)) return [];
  const out: Caption[] = [];
  for (const item of v) {
    const c = record(item);
    if (typeof c.id !== "string") continue;
    const caption: Caption = { id: c.id, original: text(c.original), revision: revisionOf(c.revision) };
    const sourceLang = optText(c.sourceLang) ?? fallback.sourceLang;
    const targetLang = optText(c.targetLang) ?? fallback.targetLang;
    if (sourceLang !== undefined) caption.sourceLang = sourceLang;
    if (targetLang !== undefined) caption.targetLang = targetLang;
    out.push(caption);
  }
  return out;
}

export interface ConversationEventHooks {
  /** A completed caption changed the segments (route-error auto-dismissal). */
  onCompletedCaption?: (id: string | null) => void;
  onAutoSaveChanged?: (enabled: boolean) => void;
  onTranscriptSaveError?: () => void;
}

/** Registers every handler; resolves to one function that removes them all. */
export async function connectConversationEvents(store: ConversationStore, hooks: ConversationEventHooks = {}): Promise<() => void> {
  const handlers: Array<[NativeEventName, (payload: unknown) => void]> = [
    [
      "realtime-caption-drafts",
      (p) => {
        const payload = record(p);
        store.setListenCaptionDrafts(captionList(payload.segments, { sourceLang: optText(payload.sourceLang), targetLang: optText(payload.targetLang) }));
      },
    ],
    ...CAPTION_EVENTS.map(([name, kind]): [NativeEventName, (payload: unknown) => void] => [
      name,
      (p) => {
        const c = record(p);
        const original = text(c.original).trim();
        const translated = text(c.translated).trim();
        if (!original && !translated) return;
        const languages = { sourceLang: optText(c.sourceLang), targetLang: optText(c.targetLang) };
        if (typeof c.id !== "string") {
          if (kind !== "completed") return;
          const entry = store.appendSegment("listen", original, translated, undefined, languages);
          hooks.onCompletedCaption?.(entry.id);
          return;
        }
        const update = { id: c.id, original, translated, revision: revisionOf(c.revision), ...languages };
        if (update.sourceLang === undefined) delete update.sourceLang;
        if (update.targetLang === undefined) delete update.targetLang;
        const changed = store.applyListenCaption(update, kind);
        if (changed && kind === "completed") hooks.onCompletedCaption?.(c.id);
      },
    ]),
    [
      "realtime-stopped",
      (p) => {
        const payload = record(p);
        if (payload.direction === "speak") {
          store.setSpeakActive(false);
          return;
        }
        store.finishListenCaptions(captionList(payload.unfinished));
        store.setListenActive(false);
      },
    ],
    [
      "realtime-resumed",
      (p) => {
        const direction = record(p).direction === "speak" ? "speak" : "listen";
        store.clearDirectionDraft(direction);
        if (direction === "speak") store.setSpeakActive(true);
        else store.setListenActive(true);
      },
    ],
    [
      "speak-transcript-interim",
      (p) => {
        const payload = record(p);
        store.setSpeakDraft(text(payload.original).trim(), text(payload.translated).trim(), {
          sourceLang: optText(payload.sourceLang),
          targetLang: optText(payload.targetLang),
        });
      },
    ],
    [
      "speak-transcript-segment",
      (p) => {
        const payload = record(p);
        const original = text(payload.original).trim();
        const translated = text(payload.translated).trim();
        if (!original && !translated) return;
        store.appendSegment("speak", original, translated, optText(payload.mode), {
          sourceLang: optText(payload.sourceLang),
          targetLang: optText(payload.targetLang),
        });
      },
    ],
    [
      "auto-save-changed",
      (p) => {
        const enabled = record(p).enabled;
        if (typeof enabled === "boolean") {
          store.setAutoSave(enabled);
          hooks.onAutoSaveChanged?.(enabled);
        }
      },
    ],
    ["transcript-save-error", () => hooks.onTranscriptSaveError?.()],
  ];
  const offs: UnlistenFn[] = [];
  try {
    for (const [name, handle] of handlers) offs.push(await listenNativeEvent(name, (e) => handle(e.payload)));
  } catch (error) {
    for (const off of offs) void unlistenWithRetry(off);
    throw error;
  }
  return () => {
    for (const off of offs) void unlistenWithRetry(off);
  };
}
