// Transient messages of the main window.
import { messageText, rejectionCode, type ErrorRecord, type ErrorMessage } from "../shell/errorCodes";
import { createStore } from "./store";

export type ToastType = "info" | "warning" | "error";
export type ToastAction = "account" | "audio" | "help";

export interface ToastMessage {
  id: number;
  title: string;
  description?: string;
  /** The catalogue code the description came with, carried to the windows that mirror the toast. */
  descriptionCode?: ErrorRecord;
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
  // Toasts that leave by themselves: when each is due to start leaving, or,
  // while held (the person's focus or pointer is on it), the time it has left.
  const due = new Map<number, number>();
  const left = new Map<number, number>();
  const holders = new Map<number, Set<string>>();

  function startLifetime(id: number, ms: number) {
    const lifetime = timers.get(id);
    if (lifetime) clearTimeout(lifetime);
    timers.delete(id);
    if (holders.get(id)?.size) {
      left.set(id, ms);
      due.delete(id);
      return;
    }
    due.set(id, Date.now() + ms);
    timers.set(
      id,
      setTimeout(() => dismiss(id), ms),
    );
  }

  /**
   * Holds a toast's lifetime while `by` ("focus", "pointer") is on it; the
   * time it had left runs again once nothing holds it.
   */
  function hold(id: number, by: string) {
    if (!store.get().messages.some((m) => m.id === id) || store.get().exitingIds.includes(id)) return;
    const set = holders.get(id) ?? new Set<string>();
    const first = set.size === 0;
    set.add(by);
    holders.set(id, set);
    if (!first) return;
    const at = due.get(id);
    const lifetime = timers.get(id);
    if (lifetime) clearTimeout(lifetime);
    timers.delete(id);
    if (at !== undefined) {
      left.set(id, Math.max(0, at - Date.now()));
      due.delete(id);
    }
  }

  function release(id: number, by: string) {
    const set = holders.get(id);
    if (!set?.delete(by) || set.size) return;
    holders.delete(id);
    const rest = left.get(id);
    left.delete(id);
    if (rest !== undefined && store.get().messages.some((m) => m.id === id)) startLifetime(id, rest);
  }

  /** Lets go of every toast `by` holds (a window that went away cannot release its own). */
  function releaseAll(by: string) {
    for (const id of [...holders.keys()]) release(id, by);
  }

  function forget(id: number) {
    const lifetime = timers.get(id);
    if (lifetime) clearTimeout(lifetime);
    timers.delete(id);
    due.delete(id);
    left.delete(id);
    holders.delete(id);
  }

  function dismiss(id: number) {
    const s = store.get();
    if (s.exitingIds.includes(id) || !s.messages.some((m) => m.id === id)) return;
    forget(id);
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
    given?: ErrorMessage,
    type: ToastType = "info",
    action?: ToastAction,
    options: { untilDismissed?: boolean } = {},
  ): number {
    const live = (id: number) => {
      if (!options.untilDismissed) return startLifetime(id, TOAST_LIFETIME_MS);
      const lifetime = timers.get(id);
      if (lifetime) clearTimeout(lifetime);
      timers.delete(id);
      due.delete(id);
      left.delete(id);
    };
    const description = given === undefined ? undefined : messageText(given);
    // The same message while it is still shown: it stays once, for a fresh lifetime.
    const same = store
      .get()
      .messages.find(
        (m) =>
          m.title === title &&
          (m.description ?? "") === (description ?? "") &&
          m.type === type &&
          !store.get().exitingIds.includes(m.id),
      );
    if (same) {
      live(same.id);
      return same.id;
    }
    const id = nextId++;
    const message: ToastMessage = { id, title, type };
    if (description !== undefined && description !== "") {
      message.description = description;
      const code = given === undefined ? undefined : rejectionCode(given);
      if (code) message.descriptionCode = code;
    }
    const chosenAction = action ?? (type === "error" ? "help" : undefined);
    if (chosenAction) message.action = chosenAction;
    store.set((s) => ({ messages: [...s.messages, message] }));
    live(id);
    // A taller stack would cover what the person is working with. The oldest
    // info toast leaves first, so an error stays readable for its lifetime.
    const staying = () => {
      const s = store.get();
      return s.messages.filter((m) => !s.exitingIds.includes(m.id));
    };
    while (staying().length > TOAST_MAX_SHOWN) {
      const shown = staying();
      // A toast the person is on (focus or pointer) stays.
      const free = shown.filter((m) => m.id === id || !holders.get(m.id)?.size);
      const pool = free.length > 1 ? free : shown;
      const oldest = pool.find((m) => m.type === "info" && m.id !== id) ?? pool[0];
      dismiss(oldest.id);
    }
    return id;
  }

  function setVisibleActions(list: ToastAction[]) {
    const cur = store.get().visibleActions;
    if (cur.length === list.length && cur.every((a, i) => a === list[i])) return;
    store.set({ visibleActions: [...list] });
  }

  return { ...store, showToast, dismiss, setVisibleActions, hold, release, releaseAll };
}

export type ToastStore = ReturnType<typeof createToastStore>;

/** The main window's toast store. */
export const toastStore: ToastStore = createToastStore();
export const showToast = toastStore.showToast;
