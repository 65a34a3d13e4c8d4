// The session panel's floating status notice: one message at a time, shown
// for 3200 ms.
import { createStore } from "./store";

export type NoticeTone = "info" | "warning" | "success" | "error";
export const NOTICE_MS = 3200;

export interface SessionNotice {
  message: string;
  tone: NoticeTone;
  id: number;
}

export const sessionNoticeStore = createStore<{ notice: SessionNotice | null }>({ notice: null });
let timer: ReturnType<typeof setTimeout> | null = null;
let counter = 0;

export function showSessionNotice(message: string, tone: NoticeTone = "info"): void {
  if (timer) clearTimeout(timer);
  const id = ++counter;
  sessionNoticeStore.set({ notice: { message, tone, id } });
  timer = setTimeout(() => {
    timer = null;
    if (sessionNoticeStore.get().notice?.id === id) sessionNoticeStore.set({ notice: null });
  }, NOTICE_MS);
}
