// Installs the browser suite's fake shell into the test DOM.
import { fakeShellInitScript } from "../../browser/fake-shell.mjs";

export interface FakeShellControl {
  calls: Array<{ cmd: string; args: Record<string, unknown>; window: string; result?: unknown; error?: string }>;
  script(cmd: string, reply: unknown): void;
  emit(event: string, payload?: unknown, to?: string): void;
  setFocused(focused: boolean): void;
  requestClose(): void;
  windows(): Record<string, Record<string, unknown>>;
  listenerCount(event?: string): number;
  secrets(): Record<string, string>;
  setSecretStore(mode: "available" | "unavailable" | "forgetful"): void;
}

/** Installs a fresh fake shell for `label`. The page's host object is replaced. */
export function installFakeShell(options: Record<string, unknown> = {}): FakeShellControl {
  const w = window as unknown as Record<string, unknown>;
  (w.__FAKE_SHELL__ as { detach?: () => void } | undefined)?.detach?.();
  delete w.__PARLANTO__;
  localStorage.removeItem("__fake-shell:windows");
  localStorage.removeItem("__fake-shell:secrets");
  localStorage.removeItem("__fake-shell:consent");
  const source: string = fakeShellInitScript({
    resetWindows: true,
    createDelayMs: 0,
    onboarded: false,
    ...options,
  }).replace(
    'Object.defineProperty(window, "__PARLANTO__", { value: Object.freeze(host), configurable: false, writable: false });',
    'Object.defineProperty(window, "__PARLANTO__", { value: Object.freeze(host), configurable: true, writable: false });',
  );
  new Function(source)();
  return w.__FAKE_SHELL__ as FakeShellControl;
}
