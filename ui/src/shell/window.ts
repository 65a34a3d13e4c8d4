// Handles on the application's windows: the page's own window and others by label.
import { invokeCommand, listenNativeEvent, unlistenWithRetry, type UnlistenFn } from "./bridge";
import { windowLabel } from "./host";
import type { Monitor, Position, Size, SizeConstraints, WindowOptions } from "./pluginRecords";

export type { Monitor, Position, Size, SizeConstraints, WindowOptions } from "./pluginRecords";

export const WINDOW_EVENTS = {
  focus: "window://focus",
  blur: "window://blur",
  moved: "window://moved",
  resized: "window://resized",
  closeRequested: "window://close-requested",
} as const;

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

  private get on() {
    return { label: this.label };
  }

  show() {
    return invokeCommand("plugin:window|show", this.on);
  }
  hide() {
    return invokeCommand("plugin:window|hide", this.on);
  }
  close() {
    return invokeCommand("plugin:window|close", this.on);
  }
  destroy() {
    return invokeCommand("plugin:window|destroy", this.on);
  }
  minimize() {
    return invokeCommand("plugin:window|minimize", this.on);
  }
  unminimize() {
    return invokeCommand("plugin:window|unminimize", this.on);
  }
  setFocus() {
    return invokeCommand("plugin:window|set_focus", this.on);
  }
  setTitle(title: string) {
    return invokeCommand("plugin:window|set_title", { ...this.on, value: title });
  }
  /** Logical size. */
  setSize(size: Size) {
    return invokeCommand("plugin:window|set_size", {
      ...this.on,
      value: { Logical: { width: size.width, height: size.height } },
    });
  }
  /** Logical position. */
  setPosition(position: Position) {
    return invokeCommand("plugin:window|set_position", {
      ...this.on,
      value: { Logical: { x: position.x, y: position.y } },
    });
  }
  setSizeConstraints(constraints: SizeConstraints) {
    return invokeCommand("plugin:window|set_size_constraints", { ...this.on, value: constraints });
  }
  setFullscreen(value: boolean) {
    return invokeCommand("plugin:window|set_fullscreen", { ...this.on, value });
  }
  setSimpleFullscreen(value: boolean) {
    return invokeCommand("plugin:window|set_simple_fullscreen", { ...this.on, value });
  }
  setAlwaysOnTop(value: boolean) {
    return invokeCommand("plugin:window|set_always_on_top", { ...this.on, value });
  }
  startDragging() {
    return invokeCommand("plugin:window|start_dragging", this.on);
  }
  scaleFactor() {
    return invokeCommand("plugin:window|scale_factor", this.on);
  }
  /** Physical size of the content area. */
  innerSize() {
    return invokeCommand("plugin:window|inner_size", this.on);
  }
  /** Physical position of the window frame. */
  outerPosition() {
    return invokeCommand("plugin:window|outer_position", this.on);
  }
  isVisible() {
    return invokeCommand("plugin:window|is_visible", this.on);
  }
  isMinimized() {
    return invokeCommand("plugin:window|is_minimized", this.on);
  }
  isFocused() {
    return invokeCommand("plugin:window|is_focused", this.on);
  }
  isFullscreen() {
    return invokeCommand("plugin:window|is_fullscreen", this.on);
  }
  currentMonitor() {
    return invokeCommand("plugin:window|current_monitor", this.on);
  }
  availableMonitors() {
    return invokeCommand("plugin:window|available_monitors", this.on);
  }

  /** Focus changes: true when the window gains focus, false when it loses it. */
  async onFocusChanged(handler: (focused: boolean) => void): Promise<UnlistenFn> {
    const offFocus = await listenNativeEvent(WINDOW_EVENTS.focus, () => handler(true), { target: this.label });
    let offBlur: UnlistenFn;
    try {
      offBlur = await listenNativeEvent(WINDOW_EVENTS.blur, () => handler(false), { target: this.label });
    } catch (error) {
      void unlistenWithRetry(offFocus);
      throw error;
    }
    return async () => {
      await Promise.all([unlistenWithRetry(offFocus), unlistenWithRetry(offBlur)]);
    };
  }

  onMoved(handler: (position: Position) => void): Promise<UnlistenFn> {
    return listenNativeEvent(WINDOW_EVENTS.moved, (e) => handler(e.payload), { target: this.label });
  }

  onResized(handler: (size: Size) => void): Promise<UnlistenFn> {
    return listenNativeEvent(WINDOW_EVENTS.resized, (e) => handler(e.payload), { target: this.label });
  }

  /**
   * Close requests. When the handler settles without preventDefault, the window
   * is destroyed.
   */
  onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
    return listenNativeEvent(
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

/** Looks a window up by label; null when it is gone. */
export async function getWindowByLabel(label: string): Promise<WindowHandle | null> {
  const all = await invokeCommand("plugin:window|get_all_windows");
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
