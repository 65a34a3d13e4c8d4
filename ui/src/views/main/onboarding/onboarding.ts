// First-launch language choice and guided-tour card placement.
import {
  defaultCounterpartLanguage,
  isRecognisedLanguage,
  isTranslationLanguage,
  localeToTranslationLanguage,
} from "../../../languages/languages";

export interface FirstLaunchLanguages {
  myLanguage: string;
  counterpartyLanguage: string;
}

/** The dialog's opening pair from the stored drafts (raw values, null when absent). */
export function initialLanguages(myDraft: string | null, counterpartyDraft: string | null): FirstLaunchLanguages {
  return {
    myLanguage: isTranslationLanguage(myDraft) ? myDraft : "en",
    counterpartyLanguage: isRecognisedLanguage(counterpartyDraft) ? counterpartyDraft : "zh",
  };
}

/**
 * The pair suggested by the system locale; only when neither draft exists.
 * Returns null when the drafts win.
 */
export function languagesFromLocale(
  locale: string,
  myDraft: string | null,
  counterpartyDraft: string | null,
): FirstLaunchLanguages | null {
  if (myDraft !== null || counterpartyDraft !== null) return null;
  const my = localeToTranslationLanguage(locale);
  return { myLanguage: my, counterpartyLanguage: defaultCounterpartLanguage(my) };
}

/** Choosing the own language; the other party moves off it when they collide. */
export function chooseMyLanguage(
  current: FirstLaunchLanguages,
  my: string,
): FirstLaunchLanguages & { counterpartyChanged: boolean } {
  if (my === current.counterpartyLanguage) {
    return { myLanguage: my, counterpartyLanguage: defaultCounterpartLanguage(my), counterpartyChanged: true };
  }
  return { myLanguage: my, counterpartyLanguage: current.counterpartyLanguage, counterpartyChanged: false };
}

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface TourPlacement {
  top: number;
  left: number;
  /** The anchor's rectangle widened by 6 on every side; null without an anchor. */
  highlight: Rect | null;
}

export const TOUR_CARD_DEFAULT_HEIGHT = 210;
const MARGIN = 16;
const GAP = 12;
const CARD_WIDTH_ROOM = 336;
const HIGHLIGHT_PAD = 6;

/** Where the tour card goes for an anchor rectangle in a window of the given size. */
export function placeTourCard(
  anchor: Rect | null,
  cardHeight: number | null,
  viewport: { width: number; height: number },
): TourPlacement {
  if (!anchor) return { top: MARGIN, left: MARGIN, highlight: null };
  const height = cardHeight ?? TOUR_CARD_DEFAULT_HEIGHT;
  let top = anchor.top + anchor.height + GAP;
  if (top + height > viewport.height - MARGIN) top = anchor.top - GAP - height;
  top = Math.max(MARGIN, Math.min(top, Math.max(MARGIN, viewport.height - height - MARGIN)));
  const left = Math.max(MARGIN, Math.min(anchor.left, viewport.width - CARD_WIDTH_ROOM));
  return {
    top,
    left,
    highlight: {
      top: anchor.top - HIGHLIGHT_PAD,
      left: anchor.left - HIGHLIGHT_PAD,
      width: anchor.width + 2 * HIGHLIGHT_PAD,
      height: anchor.height + 2 * HIGHLIGHT_PAD,
    },
  };
}

export type TourPage = "session" | "resources" | "records" | "settings";

export interface TourStep {
  anchor: string;
  page: TourPage;
}

export const TOUR_STEPS: readonly TourStep[] = [
  { anchor: "audio-route", page: "session" },
  { anchor: "listen", page: "session" },
  { anchor: "speak", page: "session" },
  { anchor: "session-layout", page: "session" },
  { anchor: "session-floating", page: "session" },
  { anchor: "resources", page: "resources" },
  { anchor: "meeting-recap", page: "records" },
  { anchor: "settings", page: "settings" },
];

/** The element a step points at: its anchor, or the floating placeholder when the anchor is hidden. */
export function tourAnchorElement(root: ParentNode, anchor: string): HTMLElement | null {
  const el = root.querySelector<HTMLElement>(`[data-tour="${anchor}"]`);
  if (el && el.closest("[hidden], [aria-hidden='true']")) {
    return root.querySelector<HTMLElement>('[data-tour="conversation-moved"]');
  }
  return el;
}
