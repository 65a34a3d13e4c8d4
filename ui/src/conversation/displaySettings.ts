// Caption display settings of the two floating layouts ("compact" for the
// caption-only layout, "full" for the expanded one), the floating window's
// title pinning and stacking.
import {
  floatingTitlePinned,
  parseFontSize,
  parseOpacity,
  parseTextColor,
  subtitleKey,
  subtitleSettings,
  SUBTITLE_DEFAULT_TEXT_COLOR,
} from "../storage/keys";
import { readJson, readPlain } from "../storage/storage";
import { createStore } from "../stores/store";

export type DisplayMode = "compact" | "full";

export interface DisplaySettings {
  backgroundOpacity: number;
  showOriginal: boolean;
  fontSize: number;
  subtitleTextColor: string;
  useDefaultTextColor: boolean;
}

export interface DisplayState {
  compact: DisplaySettings;
  full: DisplaySettings;
  floatingTitlePinned: boolean;
  floatingAlwaysOnTop: boolean;
  alwaysOnTopPending: boolean;
}

export const TEXT_COLOR_SWATCHES = ["#ffffff", "#8a949e", "#1a1a1a", "#ef4444", "#f97316", "#facc15"] as const;

/** Normalises whatever fields of `changes` are known; the rest is dropped. */
export function normaliseDisplayChanges(changes: Record<string, unknown>): Partial<DisplaySettings> {
  const out: Partial<DisplaySettings> = {};
  if ("backgroundOpacity" in changes) out.backgroundOpacity = parseOpacity(changes.backgroundOpacity);
  if (typeof changes.showOriginal === "boolean") out.showOriginal = changes.showOriginal;
  if ("fontSize" in changes) out.fontSize = parseFontSize(changes.fontSize);
  if ("subtitleTextColor" in changes) {
    out.subtitleTextColor = parseTextColor(changes.subtitleTextColor);
    out.useDefaultTextColor = changes.useDefaultTextColor === true;
  } else if (typeof changes.useDefaultTextColor === "boolean") out.useDefaultTextColor = changes.useDefaultTextColor;
  return out;
}

function has(key: string): boolean {
  return readPlain(key) !== null;
}

/** Reads both layouts, filling gaps from the older single-layout keys, and writes them back normalised. */
export function loadDisplaySettings(): { compact: DisplaySettings; full: DisplaySettings } {
  const sharedOpacity = subtitleSettings.hasOpacity("shared")
    ? subtitleSettings.readOpacity("shared")
    : subtitleSettings.readInitialOpacityFromTranslucent();
  const sharedShowOriginal = subtitleSettings.readShowOriginal("shared");
  const sharedFontSize = subtitleSettings.readFontSize("shared");
  subtitleSettings.writeFontSize("shared", sharedFontSize);
  subtitleSettings.migrateDefaultTextColor();
  const sharedColor = subtitleSettings.readTextColor("shared");

  const read = (mode: DisplayMode): DisplaySettings => {
    const color = has(subtitleKey("text-color", mode)) ? subtitleSettings.readTextColor(mode) : sharedColor;
    const defaultFlag = readJson(`subtitle:${mode}:default-text-color`, null);
    const settings: DisplaySettings = {
      backgroundOpacity: has(subtitleKey("background-opacity", mode))
        ? subtitleSettings.readOpacity(mode)
        : parseOpacity(sharedOpacity),
      showOriginal: has(subtitleKey("show-original", mode))
        ? subtitleSettings.readShowOriginal(mode)
        : sharedShowOriginal,
      fontSize: has(subtitleKey("font-size", mode)) ? subtitleSettings.readFontSize(mode) : sharedFontSize,
      subtitleTextColor: color,
      useDefaultTextColor: typeof defaultFlag === "boolean" ? defaultFlag : color === SUBTITLE_DEFAULT_TEXT_COLOR,
    };
    saveLayout(mode, settings);
    return settings;
  };
  const compact = read("compact");
  const full = read("full");
  const showOriginal = subtitleSettings.readCompact() ? compact.showOriginal : full.showOriginal;
  compact.showOriginal = full.showOriginal = showOriginal;
  subtitleSettings.writeShowOriginal("compact", showOriginal);
  subtitleSettings.writeShowOriginal("full", showOriginal);
  subtitleSettings.writeShowOriginal("shared", showOriginal);
  return { compact, full };
}

function saveLayout(mode: DisplayMode, s: DisplaySettings) {
  subtitleSettings.writeOpacity(mode, s.backgroundOpacity);
  subtitleSettings.writeShowOriginal(mode, s.showOriginal);
  subtitleSettings.writeFontSize(mode, s.fontSize);
  subtitleSettings.writeTextColor(mode, s.subtitleTextColor);
  subtitleSettings.writeUsesDefaultTextColor(mode, s.useDefaultTextColor);
}

export function createDisplaySettingsStore() {
  const store = createStore<DisplayState>({
    ...loadDisplaySettings(),
    floatingTitlePinned: floatingTitlePinned.read(),
    floatingAlwaysOnTop: subtitleSettings.readAlwaysOnTop(),
    alwaysOnTopPending: false,
  });
  let pendingStacking = 0;
  return {
    ...store,
    setDisplaySettingsForMode(mode: DisplayMode, changes: Record<string, unknown>) {
      if (mode !== "compact" && mode !== "full") return;
      const known = normaliseDisplayChanges(changes ?? {});
      const state = store.get();
      const next = { ...state[mode], ...known };
      const other: DisplayMode = mode === "compact" ? "full" : "compact";
      const patch: Partial<DisplayState> = { [mode]: next };
      if (known.showOriginal !== undefined && state[other].showOriginal !== known.showOriginal) {
        patch[other] = { ...state[other], showOriginal: known.showOriginal };
        subtitleSettings.writeShowOriginal(other, known.showOriginal);
        subtitleSettings.writeShowOriginal("shared", known.showOriginal);
      }
      saveLayout(mode, next);
      store.set(patch);
    },
    setFloatingTitlePinned(on: boolean) {
      floatingTitlePinned.write(on);
      store.set({ floatingTitlePinned: on });
    },
    setFloatingAlwaysOnTop(on: boolean) {
      subtitleSettings.writeAlwaysOnTop(on);
      store.set({ floatingAlwaysOnTop: on });
    },
    /** Counts stacking changes in flight; `alwaysOnTopPending` is true while any runs. */
    markStackingPending(delta: 1 | -1) {
      pendingStacking = Math.max(0, pendingStacking + delta);
      store.set({ alwaysOnTopPending: pendingStacking > 0 });
    },
  };
}
export type DisplaySettingsStore = ReturnType<typeof createDisplaySettingsStore>;

let shared: DisplaySettingsStore | null = null;
/** The main window's display settings, loaded once per page. */
export function displaySettingsStore(): DisplaySettingsStore {
  return (shared ??= createDisplaySettingsStore());
}
