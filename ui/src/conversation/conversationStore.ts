// The live conversation of the main window: the timeline the host's caption
// events build, the activity flags of both directions and the auto-save switch.
import { subtitleSettings } from "../storage/keys";
import { createStore } from "../stores/store";
import * as captions from "./captions";
import type { Caption, CaptionKind, CaptionUpdate, ConversationSegment, Direction, Timeline } from "./captions";

export type { ConversationSegment, Direction };
export type ListenTransition = "idle" | "starting" | "stopping" | "startFailed" | "stopFailed";
export type TimelineFilter = "all" | "listen" | "speak";
/** What a failed start failed on, as far as its text tells: the hint under the switch names it. */
export type ListenStartFailure = "meetingAudio" | "connection" | "other";

export interface ConversationState {
  /** Increased on every change of the timeline; views read `timeline()`. */
  version: number;
  timelineFilter: TimelineFilter;
  listenActive: boolean;
  listenTransition: ListenTransition;
  /** Set with "startFailed"; null in every other state. */
  listenStartFailure: ListenStartFailure | null;
  speakActive: boolean;
  autoSave: boolean;
  autoSavePending: boolean;
}

export function createConversationStore(now: () => number = Date.now) {
  const timeline: Timeline = captions.emptyTimeline();
  const store = createStore<ConversationState>({
    version: 0,
    timelineFilter: subtitleSettings.readTimelineFilter(),
    listenActive: false,
    listenTransition: "idle",
    listenStartFailure: null,
    speakActive: false,
    autoSave: subtitleSettings.readAutoSave(),
    autoSavePending: false,
  });
  const bump = (changed: boolean) => {
    if (changed) store.set((s) => ({ version: s.version + 1 }));
    return changed;
  };

  return {
    ...store,
    timeline: (): Readonly<Timeline> => timeline,
    setListenCaptionDrafts: (list: readonly Caption[]) => bump(captions.setListenCaptionDrafts(timeline, list, now())),
    applyListenCaption: (c: CaptionUpdate, kind: CaptionKind) =>
      bump(captions.applyListenCaption(timeline, c, kind, now())),
    finishListenCaptions: (unfinished: readonly Caption[]) =>
      bump(captions.finishListenCaptions(timeline, unfinished, now())),
    appendSegment(
      direction: Direction,
      original: string,
      translated: string,
      mode?: string,
      languages?: { sourceLang?: string; targetLang?: string },
    ) {
      const entry = captions.appendSegment(timeline, direction, original, translated, mode, languages, now());
      bump(true);
      return entry;
    },
    setSpeakDraft: (text: string, translation = "", languages?: { sourceLang?: string; targetLang?: string }) =>
      bump(captions.setSpeakDraft(timeline, text, translation, languages)),
    clearDirectionDraft: (direction: Direction) => bump(captions.clearDirectionDraft(timeline, direction)),
    clearSegments: () => bump(captions.clearSegments(timeline)),
    /** Takes a whole timeline as another window sent it. */
    replaceTimeline(next: {
      segments: readonly ConversationSegment[];
      drafts: readonly ConversationSegment[];
      speakDraftText: string;
      speakDraftTranslation: string;
      speakDraftLanguages: { sourceLang?: string; targetLang?: string } | null;
    }) {
      timeline.segments = [...next.segments];
      captions.rebuildIndex(timeline);
      timeline.drafts = [...next.drafts];
      timeline.speakDraftText = next.speakDraftText;
      timeline.speakDraftTranslation = next.speakDraftTranslation;
      timeline.speakDraftLanguages = next.speakDraftLanguages;
      bump(true);
    },
    setTimelineFilter(filter: TimelineFilter) {
      subtitleSettings.writeTimelineFilter(filter);
      store.set({ timelineFilter: filter });
    },
    setListenActive(active: boolean) {
      const t = store.get().listenTransition;
      const next = (active && t === "startFailed") || (!active && t === "stopFailed") ? "idle" : t;
      store.set({
        listenActive: active,
        listenTransition: next,
        listenStartFailure: next === "startFailed" ? store.get().listenStartFailure : null,
      });
    },
    setListenTransition: (state: ListenTransition, failure: ListenStartFailure | null = null) =>
      store.set({ listenTransition: state, listenStartFailure: state === "startFailed" ? (failure ?? "other") : null }),
    setSpeakActive: (active: boolean) => store.set({ speakActive: active }),
    setAutoSave(enabled: boolean) {
      subtitleSettings.writeAutoSave(enabled);
      store.set({ autoSave: enabled });
    },
    setAutoSavePending: (pending: boolean) => store.set({ autoSavePending: pending }),
  };
}

export type ConversationStore = ReturnType<typeof createConversationStore>;
