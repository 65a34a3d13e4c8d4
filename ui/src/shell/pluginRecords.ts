// The records the shell plugins' commands carry (windows, dialogs, updates,
// event targets). It imports nothing, so the command list (`pluginCommands.ts`)
// and the modules that call those commands can all read it.

/** Where an emitted event goes: every window, or the window of one label. */
export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string };

export type DialogKind = "info" | "warning" | "error";
export type MessageButtons =
  | "Ok"
  | "OkCancel"
  | "YesNo"
  | "YesNoCancel"
  | { ok: string }
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string };

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
}
export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface Size {
  width: number;
  height: number;
}
export interface Position {
  x: number;
  y: number;
}
export interface Monitor {
  name: string | null;
  scaleFactor: number;
  position: Position;
  size: Size;
  workArea: { position: Position; size: Size };
}
export interface SizeConstraints {
  minWidth?: number;
  minHeight?: number;
  maxWidth?: number;
  maxHeight?: number;
}

export interface WindowOptions {
  title?: string;
  url?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  visible?: boolean;
  resizable?: boolean;
  decorations?: boolean;
  transparent?: boolean;
  alwaysOnTop?: boolean;
  focus?: boolean;
  x?: number;
  y?: number;
}

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
  /** The whole release document as the channel served it (unsigned). */
  rawJson: Record<string, unknown>;
}
