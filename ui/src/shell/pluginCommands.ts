// The shell plugins' commands the page calls, with their arguments and
// answers. The names are checked against the plugin commands the shell knows
// (PluginCommandName, generated from the shell's own list).
import type { PluginCommandName } from "./commands.generated";
import type {
  DialogKind,
  EventTarget,
  MessageButtons,
  Monitor,
  OpenDialogOptions,
  Position,
  SaveDialogOptions,
  Size,
  SizeConstraints,
  UpdateInfo,
  WindowOptions,
} from "./pluginRecords";

type OnWindow<A = unknown> = { label: string } & A;
type Done<A = unknown> = { args: OnWindow<A>; answer: null };
type Query<T> = { args: OnWindow; answer: T };

export interface PluginCommands {
  "plugin:event|emit": { args: { event: string; payload?: unknown }; answer: null };
  "plugin:event|emit_to": { args: { target: EventTarget; event: string; payload?: unknown }; answer: null };
  "plugin:app|version": { args: Record<string, never>; answer: string };
  "plugin:deep-link|get_current": { args: Record<string, never>; answer: string[] | null };
  "plugin:log|log": { args: { level: number; message: string }; answer: null };
  "plugin:process|restart": { args: Record<string, never>; answer: null };
  "plugin:updater|check": { args: { timeout?: number }; answer: UpdateInfo | null };
  "plugin:updater|download": { args: { rid: number; onEvent: number; timeout?: number }; answer: null };
  "plugin:updater|install": { args: { rid: number }; answer: null };
  "plugin:dialog|message": {
    args: { message: string; title?: string; kind?: DialogKind; buttons: MessageButtons };
    answer: string | null;
  };
  "plugin:dialog|open": { args: { options: OpenDialogOptions }; answer: string | string[] | null };
  "plugin:dialog|save": { args: { options: SaveDialogOptions }; answer: string | null };
  "plugin:opener|open_url": { args: { url: string; with?: string }; answer: null };
  "plugin:webview|create_webview_window": { args: { options: { label: string } & WindowOptions }; answer: null };
  "plugin:window|get_all_windows": { args: Record<string, never>; answer: Array<string | { label: string }> };
  "plugin:window|show": Done;
  "plugin:window|hide": Done;
  "plugin:window|close": Done;
  "plugin:window|destroy": Done;
  "plugin:window|minimize": Done;
  "plugin:window|unminimize": Done;
  "plugin:window|set_focus": Done;
  "plugin:window|start_dragging": Done;
  "plugin:window|set_title": Done<{ value: string }>;
  "plugin:window|set_size": Done<{ value: { Logical: Size } }>;
  "plugin:window|set_position": Done<{ value: { Logical: Position } }>;
  "plugin:window|set_size_constraints": Done<{ value: SizeConstraints }>;
  "plugin:window|set_fullscreen": Done<{ value: boolean }>;
  "plugin:window|set_simple_fullscreen": Done<{ value: boolean }>;
  "plugin:window|set_always_on_top": Done<{ value: boolean }>;
  "plugin:window|scale_factor": Query<number>;
  "plugin:window|inner_size": Query<Size>;
  "plugin:window|outer_position": Query<Position>;
  "plugin:window|is_visible": Query<boolean>;
  "plugin:window|is_minimized": Query<boolean>;
  "plugin:window|is_focused": Query<boolean>;
  "plugin:window|is_fullscreen": Query<boolean>;
  "plugin:window|current_monitor": Query<Monitor | null>;
  "plugin:window|available_monitors": Query<Monitor[]>;
}

// Every name above is one the shell knows.
type Unknown = Exclude<keyof PluginCommands, PluginCommandName>;
const pluginNamesKnown: [Unknown] extends [never] ? true : Unknown = true;
void pluginNamesKnown;
