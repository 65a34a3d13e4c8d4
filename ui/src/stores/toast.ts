// Transient messages of the main window.
import { createStore } from "./store";

export type ToastType = "info" | "warning" | "error";
export type ToastAction = "account" | "audio" | "help";

export interface ToastMessage {
  id: number;
  title: string;
  description?: string;
  type: ToastType;
  action?: ToastAction;
}

export interface ToastState {
  messages: ToastMessage[];
  exitingIds: number[];
  visibleActions: ToastAction[];
}

export const TOAST_LIFETIME_MS = 4800;
export const TOAST_EXIT_MS = 200;
/** At most this many toasts are on screen; a newer one sends the oldest on its way out. */
export const TOAST_MAX_SHOWN = 2;

export function createToastStore() {
  const store = createStore<ToastState>({ messages: [], exitingIds: [], visibleActions: [] });
  let nextId = 1;
  const timers = new Map<number, ReturnType<typeof setTimeout>>();

  function dismiss(id: number) {
    const s = store.get();
    if (s.exitingIds.includes(id) || !s.messages.some((m) => m.id === id)) return;
    const lifetime = timers.get(id);
    if (lifetime) clearTimeout(lifetime);
    timers.delete(id);
    store.set({ exitingIds: [...s.exitingIds, id] });
    setTimeout(() => {
      store.set((cur) => ({
        messages: cur.messages.filter((m) => m.id !== id),
        exitingIds: cur.exitingIds.filter((x) => x !== id),
      }));
    }, TOAST_EXIT_MS);
  }

  /**
   * Shows a message that leaves after TOAST_LIFETIME_MS, or, with `untilDismissed`,
   * only when dismissed (by its caller when what it reports has ended, or by the person).
   */
  function showToast(
    title: string,
    description?: string,
    type: ToastType = "info",
    action?: ToastAction,
    options: { untilDismissed?: boolean } = {},
  ): number {
    const live = (id: number) => (options.untilDismissed ? undefined : setTimeout(() => dismiss(id), TOAST_LIFETIME_MS));
    // The same message while it is still shown: it stays once, for a fresh lifetime.
    const same = store
      .get()
      .messages.find((m) => m.title === title && (m.description ?? "") === (description ?? "") && m.type === type && !store.get().exitingIds.includes(m.id));
    if (same) {
      const lifetime = timers.get(same.id);
      if (lifetime) clearTimeout(lifetime);
      timers.delete(same.id);
      const renewed = live(same.id);
      if (renewed) timers.set(same.id, renewed);
      return same.id;
    }
    const id = nextId++;
    const message: ToastMessage = { id, title, type };
    if (description !== undefined && description !== "") message.description = description;
    const chosenAction = action ?? (type === "error" ? "help" : undefined);
    if (chosenAction) message.action = chosenAction;
    store.set((s) => ({ messages: [...s.messages, message] }));
    const lifetime = live(id);
    if (lifetime) timers.set(id, lifetime);
    // A taller stack would cover what the person is working with. The oldest
    // info toast leaves first, so an error stays readable for its lifetime.
    const staying = () => {
      const s = store.get();
      return s.messages.filter((m) => !s.exitingIds.includes(m.id));
    };
    while (staying().length > TOAST_MAX_SHOWN) {
      const shown = staying();
      const oldest = shown.find((m) => m.type === "info" && m.id !== id) ?? shown[0];
      dismiss(oldest.id);
    }
    return id;
  }

  function setVisibleActions(list: ToastAction[]) {
    const cur = store.get().visibleActions;
    if (cur.length === list.length && cur.every((a, i) => a === list[i])) return;
    store.set({ visibleActions: [...list] });
  }

  return { ...store, showToast, dismiss, setVisibleActions };
}

export type ToastStore = ReturnType<typeof createToastStore>;

/** The main window's toast store. */
export const toastStore: ToastStore = createToastStore();
export const showToast = toastStore.showToast;
