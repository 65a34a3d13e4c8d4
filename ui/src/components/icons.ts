// The bundled stroke icons (24 × 24 view box, drawn with the current colour).
// Every icon in the UI comes from here: no emoji or font glyph stands in for one.
// An icon is one path, or a list of shapes drawn one after the other: paths
// and rounded rectangles (a rectangle kept as the SVG element: a path of the
// same outline has its corners smoothed a little differently).

/** A rounded rectangle of an icon, in view-box units. */
export interface IconRect {
  x: number;
  y: number;
  width: number;
  height: number;
  rx: number;
}
export type IconShape = string | IconRect;
export const ICON_PATHS = {
  session: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  records: "M6 3h9l4 4v14H6zM15 3v4h4M9 12h7M9 16h7",
  resources: "M4 5h6a2 2 0 0 1 2 2v13a2 2 0 0 0-2-2H4zM20 5h-6a2 2 0 0 0-2 2v13a2 2 0 0 1 2-2h6z",
  settings:
    "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z",
  account: "M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0",
  help: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01",
  menu: "M4 6h16M4 12h16M4 18h16",
  prepare: "M3 12h3l3-8 4 16 3-8h5",
  recap: "M4 4h16v12H7l-3 3zM8 9h8M8 12h5",
  minimize: "M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
  plus: "M12 5v14M5 12h14",
  floating: "M3 5h18v14H3zM7 14h6M7 11h10",
  moveToFloating: [{ x: 3, y: 5, width: 18, height: 14, rx: 2 }, "M7 14h6M7 11h10"],
  sideBySide: "M3 4h18v16H3zM12 4v16",
  stacked: "M3 4h18v16H3zM3 12h18",
  appearance: "M4 7h10M18 7h2M4 17h4M12 17h8M14 5v4M8 15v4",
  export: "M12 3v12M7 10l5 5 5-5M5 21h14",
  history: "M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 7v5l3 2",
  copy: "M9 9h11v11H9zM5 15V5a2 2 0 0 1 2-2h8",
  copyPair: [{ x: 9, y: 9, width: 11, height: 11, rx: 2 }, "M5 15V5a2 2 0 0 1 2-2h8"],
  play: "M7 4l13 8-13 8z",
  pause: "M7 4h4v16H7zM13 4h4v16h-4z",
  stop: "M6 6h12v12H6z",
  up: "M12 19V5M5 12l7-7 7 7",
  down: "M12 5v14M5 12l7 7 7-7",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
  edit: "M4 20h4L19 9l-4-4L4 16zM14 6l4 4",
  check: "M5 12l5 5 9-10",
  warning: "M12 3l10 18H2zM12 10v5M12 18h.01",
  info: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM12 11v6M12 7h.01",
  error: "M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20zM9 9l6 6M15 9l-6 6",
  chevronLeft: "M15 5l-7 7 7 7",
  chevronRight: "M9 5l7 7-7 7",
  more: "M5 12h.01M12 12h.01M19 12h.01",
  pin: "M9 3h6l-1 6 4 4H6l4-4zM12 13v8",
  lock: "M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4",
  unlock: "M6 11h12v10H6zM8 11V7a4 4 0 0 1 7.5-2",
  volume: "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M19 6a8 8 0 0 1 0 12",
  mute: "M4 9h4l5-4v14l-5-4H4zM17 9l5 6M22 9l-5 6",
  mic: "M12 3a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3zM5 11a7 7 0 0 0 14 0M12 18v3",
  refresh: "M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7",
  external: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
  file: "M6 3h9l4 4v14H6zM15 3v4h4",
  returnMain: "M14 4h6v6M20 4l-7 7M10 20H4v-6M4 20l7-7",
  titleBar: "M4 5h16M4 9h16M8 14h8M8 18h8",
  onTop: "M4 4h16M12 8v12M8 12l4-4 4 4",
  swap: "M7 4v16M3 16l4 4 4-4M17 20V4M13 8l4-4 4 4",
  drag: "M5 9h14M5 15h14",
  pauseAfter: "M4 12h9M10 8l4 4-4 4M17 6v12M21 6v12",
  caretDown: "M6 9l6 6 6-6",
  scale: "M12 3v18M7 21h10M5 7h14M5 7l-3 7a3 3 0 0 0 6 0zM19 7l-3 7a3 3 0 0 0 6 0z",
  text: "M4 7V5h16v2M12 5v14M9 19h6",
} as const satisfies Record<string, IconShape | readonly IconShape[]>;

export type IconName = keyof typeof ICON_PATHS;
