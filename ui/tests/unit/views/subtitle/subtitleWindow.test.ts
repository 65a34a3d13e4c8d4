import { beforeEach, describe, expect, it } from "vitest";
import {
  createDisplaySettingsStore,
  loadDisplaySettings,
  normaliseDisplayChanges,
} from "../../../../src/conversation/displaySettings";
import {
  computePlacement,
  dividerDrag,
  dividerKey,
  fitToMonitor,
  sizeForLayout,
  type PlacementFacts,
  type SavedSizes,
} from "../../../../src/conversationSync/geometry";
import { resizeFrom } from "../../../../src/views/subtitle/edgeResize";
import type { Monitor } from "../../../../src/shell/window";

const monitor = (x: number, y: number, w: number, h: number, scale = 1): Monitor => ({
  name: null,
  scaleFactor: scale,
  position: { x, y },
  size: { width: w, height: h },
  workArea: { position: { x, y }, size: { width: w, height: h } },
});
const noSizes: SavedSizes = { compact: null, full: null, legacy: null, legacyCompact: false };

describe("display settings", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [{ backgroundOpacity: "55.4" }, { backgroundOpacity: 55 }],
    [{ backgroundOpacity: 140 }, { backgroundOpacity: 100 }],
    [{ backgroundOpacity: -3 }, { backgroundOpacity: 0 }],
    [{ backgroundOpacity: "half" }, { backgroundOpacity: 100 }],
    [{ fontSize: "lg" }, { fontSize: 24 }],
    [{ fontSize: "30" }, { fontSize: 26 }],
    [{ fontSize: 9 }, { fontSize: 14 }],
    [{ fontSize: null }, { fontSize: 18 }],
    [{ subtitleTextColor: "#ABCDEF" }, { subtitleTextColor: "#abcdef", useDefaultTextColor: false }],
    [
      { subtitleTextColor: "red", useDefaultTextColor: true },
      { subtitleTextColor: "#ffffff", useDefaultTextColor: true },
    ],
    [{ showOriginal: "no", unknown: 1 }, {}],
  ])("normalises %j to %j", (input, expected) => {
    expect(normaliseDisplayChanges(input)).toEqual(expected);
  });

  it.each([
    ["nothing stored", {}, { compact: [94, true, 18, "#ffffff", true], full: [94, true, 18, "#ffffff", true] }],
    [
      "translucent off",
      { "subtitle:translucent": "false" },
      { compact: [100, true, 18, "#ffffff", true], full: [100, true, 18, "#ffffff", true] },
    ],
    [
      "legacy values and the old default colour",
      {
        "subtitle:background-opacity": "70",
        "subtitle:font-size": '"lg"',
        "subtitle:text-color": '"#1a1a1a"',
        "subtitle:full:text-color": '"#ef4444"',
      },
      { compact: [70, true, 24, "#ffffff", true], full: [70, true, 24, "#ef4444", false] },
    ],
    [
      "shared secondary language from the compact layout",
      { "subtitle:compact": "true", "subtitle:compact:show-original": "false", "subtitle:full:show-original": "true" },
      { compact: [94, false, 18, "#ffffff", true], full: [94, false, 18, "#ffffff", true] },
    ],
  ])("loads %s", (_name, stored: Record<string, string>, expected) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const loaded = loadDisplaySettings();
    const flat = (s: typeof loaded.compact) => [
      s.backgroundOpacity,
      s.showOriginal,
      s.fontSize,
      s.subtitleTextColor,
      s.useDefaultTextColor,
    ];
    expect({ compact: flat(loaded.compact), full: flat(loaded.full) }).toEqual(expected);
    expect(localStorage.getItem("subtitle:text-color-default-v2")).toBe("true");
    expect(localStorage.getItem("subtitle:full:font-size")).toBe(String(expected.full[2]));
    // The old default colour is replaced only once.
    localStorage.setItem("subtitle:text-color", '"#1a1a1a"');
    expect(loadDisplaySettings().compact.subtitleTextColor).toBe(expected.compact[3]);
  });

  it("changes one layout, shares the secondary language and saves", () => {
    const store = createDisplaySettingsStore();
    store.setDisplaySettingsForMode("full", { fontSize: 22, subtitleTextColor: "#F97316", showOriginal: false });
    const s = store.get();
    expect([s.full.fontSize, s.full.subtitleTextColor, s.full.useDefaultTextColor, s.full.showOriginal]).toEqual([
      22,
      "#f97316",
      false,
      false,
    ]);
    expect([s.compact.fontSize, s.compact.showOriginal]).toEqual([18, false]);
    expect(localStorage.getItem("subtitle:full:font-size")).toBe("22");
    expect(localStorage.getItem("subtitle:show-original")).toBe("false");
    expect(createDisplaySettingsStore().get().full.subtitleTextColor).toBe("#f97316");
  });
});

describe("floating window geometry", () => {
  it.each([
    ["captions default", "captions", false, noSizes, { width: 490, height: 220 }],
    ["captions default, title pinned", "captions", true, noSizes, { width: 490, height: 264 }],
    ["reply default", "reply", false, noSizes, { width: 490, height: 700 }],
    [
      "saved layout size",
      "reply",
      false,
      { ...noSizes, full: { width: 600, height: 640 } },
      { width: 600, height: 640 },
    ],
    [
      "legacy size for the layout it names",
      "captions",
      false,
      { ...noSizes, legacy: { width: 500, height: 150 }, legacyCompact: true },
      { width: 500, height: 150 },
    ],
    [
      "legacy size not for the other layout",
      "reply",
      false,
      { ...noSizes, legacy: { width: 500, height: 150 }, legacyCompact: true },
      { width: 490, height: 700 },
    ],
  ] as const)("size: %s", (_n, layout, pinned, saved, expected) => {
    expect(sizeForLayout(layout, pinned, saved)).toEqual(expected);
  });

  it.each([
    [
      "fits as is",
      { width: 490, height: 220 },
      { x: 100, y: 100 },
      false,
      monitor(0, 0, 1920, 1080),
      { width: 490, height: 220 },
      { x: 100, y: 100 },
    ],
    [
      "width raised to 440",
      { width: 300, height: 220 },
      { x: 0, y: 0 },
      false,
      monitor(0, 0, 1920, 1080),
      { width: 440, height: 220 },
      { x: 0, y: 0 },
    ],
    [
      "440 capped by a narrow work area",
      { width: 300, height: 220 },
      { x: 0, y: 0 },
      false,
      monitor(0, 0, 400, 1080),
      { width: 400, height: 220 },
      { x: 0, y: 0 },
    ],
    [
      "captions minimum 81",
      { width: 490, height: 20 },
      { x: 0, y: 0 },
      false,
      monitor(0, 0, 1920, 1080),
      { width: 490, height: 81 },
      { x: 0, y: 0 },
    ],
    [
      "reply minimum 520",
      { width: 490, height: 300 },
      { x: 0, y: 0 },
      true,
      monitor(0, 0, 1920, 1080),
      { width: 490, height: 520 },
      { x: 0, y: 0 },
    ],
    [
      "oversize reduced, moved inside",
      { width: 3000, height: 2000 },
      { x: 500, y: 500 },
      false,
      monitor(0, 0, 1920, 1080),
      { width: 1920, height: 1080 },
      { x: 0, y: 0 },
    ],
    [
      "pushed back from the right edge (scale 2)",
      { width: 490, height: 220 },
      { x: 3800, y: 100 },
      false,
      monitor(0, 0, 3840, 2160, 2),
      { width: 490, height: 220 },
      { x: 2860, y: 100 },
    ],
  ] as const)("fit: %s", (_n, size, position, tall, mon, expectedSize, expectedPos) => {
    const fitted = fitToMonitor(size, position, mon, tall);
    expect(fitted.size).toEqual(expectedSize);
    expect(fitted.position).toEqual(expectedPos);
  });

  const facts = (over: Partial<PlacementFacts> = {}): PlacementFacts => ({
    saved: noSizes,
    savedPhysical: null,
    legacyLogical: null,
    scaleFactor: 1,
    current: { x: 10, y: 10 },
    monitors: [monitor(0, 0, 1920, 1080), monitor(1920, 0, 1280, 1024)],
    currentMonitor: monitor(0, 0, 1920, 1080),
    ...over,
  });
  it.each([
    [
      "saved position on the second monitor",
      { layout: "captions", titlePinned: false, dialogOpen: false },
      facts({ savedPhysical: { x: 2000, y: 50 } }),
      { x: 2000, y: 50 },
      { width: 490, height: 220 },
    ],
    [
      "saved on a monitor that is gone: current monitor, moved inside",
      { layout: "captions", titlePinned: false, dialogOpen: false },
      facts({ savedPhysical: { x: 5000, y: 3000 } }),
      { x: 1430, y: 860 },
      { width: 490, height: 220 },
    ],
    [
      "legacy logical position × scale",
      { layout: "captions", titlePinned: false, dialogOpen: false },
      facts({ legacyLogical: { x: 30, y: 40 }, scaleFactor: 2 }),
      { x: 60, y: 80 },
      { width: 490, height: 220 },
    ],
    [
      "fallback",
      { layout: "reply", titlePinned: false, dialogOpen: false, fallback: { x: 150, y: 180 } },
      facts(),
      { x: 150, y: 180 },
      { width: 490, height: 700 },
    ],
    [
      "dialog raises to 620",
      { layout: "captions", titlePinned: false, dialogOpen: true },
      facts(),
      { x: 10, y: 10 },
      { width: 490, height: 620 },
    ],
  ] as const)("placement: %s", (_n, input, f, position, size) => {
    const placed = computePlacement(input, f);
    expect(placed.position).toEqual(position);
    expect(placed.size).toEqual(size);
  });

  it("left and top handles keep the opposite edge in place", () => {
    const start = {
      pointer: { x: 0, y: 0 },
      size: { width: 500, height: 300 },
      position: { x: 400, y: 300 },
      scale: 1,
      monitor: monitor(0, 0, 1920, 1080),
    };
    expect(resizeFrom("nw", start, -50, -20, false)).toEqual({
      size: { width: 550, height: 320 },
      position: { x: 350, y: 280 },
    });
    expect(resizeFrom("w", start, 200, 0, false)).toEqual({
      size: { width: 440, height: 300 },
      position: { x: 460, y: 300 },
    });
    expect(resizeFrom("se", start, 30, 40, false)).toEqual({
      size: { width: 530, height: 340 },
      position: { x: 400, y: 300 },
    });
  });

  it.each([
    // share, key, panes height, window height → share
    [0.4, "ArrowUp", 816, 900, 0.35],
    [0.4, "ArrowDown", 816, 900, 0.45],
    [0.4, "Home", 816, 900, 180 / 800],
    [0.4, "End", 816, 900, 1 - 240 / 800],
    [0.25, "ArrowUp", 816, 900, 180 / 800],
    [0.4, "Home", 416, 450, (450 * 0.3) / 400],
    [0.4, "End", 416, 450, 1 - (450 * 0.4) / 400],
    [0.4, "ArrowDown", 16, 450, 0.4],
  ] as const)("divider: %d with %s (panes %d, window %d)", (share, key, panes, inner, expected) => {
    expect(dividerKey(share, key, panes, inner)).toBeCloseTo(expected, 6);
  });

  it("divider drag puts the caption pane 8 px above the pointer, within bounds", () => {
    expect(dividerDrag(100 + 8 + 400, 100, 816, 900)).toBeCloseTo(0.5, 6);
    expect(dividerDrag(110, 100, 816, 900)).toBeCloseTo(180 / 800, 6);
    expect(dividerDrag(200, 100, 10, 900)).toBeNull();
  });
});
