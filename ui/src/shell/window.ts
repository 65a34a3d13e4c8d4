// Handles on the application's windows: the page's own window and others by label.
import { invokeCommand, listenEvent, unlistenWithRetry, type UnlistenFn } from "./bridge";
import { windowLabel } from "./host";

export const WINDOW_EVENTS = {
  focus: "window://focus",
  blur: "window://blur",
  moved: "window://moved",
  resized: "window://resized",
  closeRequested: "window://close-requested",
} as const;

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

export class CloseRequestedEvent {
  private prevented = false;
  preventDefault(): void {
    this.prevented = true;
  }
  isPreventDefault(): boolean {
    return this.prevented;
  }
}

export class WindowHandle {
  constructor(readonly label: string) {}

  private call<T = void>(op: string, args: Record<string, unknown> = {}): Promise<T> {
    return invokeCommand<T>(`plugin:window|${op}`, { label: this.label, ...args });
  }

  show() { return this.call("show"); }
  hide() { return this.call("hide"); }
  close() { return this.call("close"); }
  destroy() { return this.call("destroy"); }
  minimize() { return this.call("minimize"); }
  unminimize() { return this.call("unminimize"); }
  setFocus() { return this.call("set_focus"); }
  setTitle(title: string) { return this.call("set_title", { value: title }); }
  /** Logical size. */
  setSize(size: Size) { return this.call("set_size", { value: { Logical: { width: size.width, height: size.height } } }); }
  /** Logical position. */
  setPosition(position: Position) { return this.call("set_position", { value: { Logical: { x: position.x, y: position.y } } }); }
  setSizeConstraints(constraints: SizeConstraints) { return this.call("set_size_constraints", { value: constraints }); }
  setFullscreen(value: boolean) { return this.call("set_fullscreen", { value }); }
  setSimpleFullscreen(value: boolean) { return this.call("set_simple_fullscreen", { value }); }
  setAlwaysOnTop(value: boolean) { return this.call("set_always_on_top", { value }); }
  startDragging() { return this.call("start_dragging"); }
  scaleFactor() { return this.call<number>("scale_factor"); }
  /** Physical size of the content area. */
  innerSize() { return this.call<Size>("inner_size"); }
  /** Physical position of the window frame. */
  outerPosition() { return this.call<Position>("outer_position"); }
  isVisible() { return this.call<boolean>("is_visible"); }
  isMinimized() { return this.call<boolean>("is_minimized"); }
  isFocused() { return this.call<boolean>("is_focused"); }
  isFullscreen() { return this.call<boolean>("is_fullscreen"); }
  currentMonitor() { return this.call<Monitor | null>("current_monitor"); }
  availableMonitors() { return this.call<Monitor[]>("available_monitors"); }

  /** Focus changes: true when the window gains focus, false when it loses it. */
  async onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    const offFocus = await listenEvent(WINDOW_EVENTS.focus, () => handler(true), { target: this.label });
    let offBlur: UnlistenFn;
    try {
      offBlur = await listenEvent(WINDOW_EVENTS.blur, () => handler(false), { target: this.label });
    } catch (error) {
      void unlistenWithRetry(offFocus);
      throw error;
    }
    return async () => {
      await Promise.all([unlistenWithRetry(offFocus), unlistenWithRetry(offBlur)]);
    };
  }

  onMoved(handler: (position: Position) => void): Promise<UnlistenFn> {
    return listenEvent<Position>(WINDOW_EVENTS.moved, (e) => handler(e.payload), { target: this.label });
  }

  onResized(handler: (size: Size) => void): Promise<UnlistenFn> {
    return listenEvent<Size>(WINDOW_EVENTS.resized, (e) => handler(e.payload), { target: this.label });
  }

  /**
   * Close requests. When the handler settles without preventDefault, the window
   * is destroyed.
   */
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
    return listenEvent(
      WINDOW_EVENTS.closeRequested,
      async () => {
        const request = new CloseRequestedEvent();
        await handler(request);
        if (!request.isPreventDefault()) await this.destroy();
      },
      { target: this.label },
    );
  }
}

/** The page's own window. */
export function currentWindow(): WindowHandle {
  return new WindowHandle(windowLabel());
}

interface WindowInfo {
  label: string;
}

/** Looks a window up by label; null when it is gone. */
export async function getWindowByLabel(label: string): Promise<WindowHandle | null> {
  const all = await invokeCommand<Array<string | WindowInfo>>("plugin:window|get_all_windows");
  const labels = (Array.isArray(all) ? all : []).map((w) => (typeof w === "string" ? w : w?.label));
  return labels.includes(label) ? new WindowHandle(label) : null;
}

/**
 * Creates a window; resolves once the shell has created it. Rejects with the
 * shell's failure text, or `fallbackError` when it gave none.
 */
export async function createWindow(
  label: string,
  options: WindowOptions,
  fallbackError = "failed to create window",
): Promise<WindowHandle> {
  try {
    await invokeCommand("plugin:webview|create_webview_window", { options: { label, ...options } });
  } catch (error) {
    throw error === "" || error === undefined || error === null ? fallbackError : error;
  }
  return new WindowHandle(label);
}
