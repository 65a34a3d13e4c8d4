// Playing the phrase queue: one item at a time into the meeting microphone,
// pause and resume, the host's "playback-done" events, and the edits of the
// list that touch what plays.
import { errorText, invokeCommand, listenNativeEvent } from "../shell/bridge";
import type { QueueCore } from "./queueCore";
import {
  hasAudio,
  isPending,
  normalizeOwner,
  normalizeReason,
  type PlaybackDoneEvent,
  type QueueItem,
  type QueueStatus,
} from "./queueModel";

export function createQueuePlayback(core: QueueCore) {
  const { store, get, findItem, patchItem, toast, keepOrderAbove } = core;
  let playToken = 0;
  let stopToken = 0;
  let toggleToken = 0;
  let playbackChain: Promise<unknown> = Promise.resolve();

  function startItem(id: string, automatic = false): Promise<void> {
    const item = findItem(id);
    if (!item || !hasAudio(item)) return Promise.resolve();
    const token = ++playToken;
    store.set((s) => ({
      currentId: id,
      currentPlaybackId: null,
      status: "playing",
      queue: s.queue.map((i) => (i.id === id ? { ...i, status: "playing" as const, playbackId: null } : i)),
    }));
    const playToSpeaker = get().monitorSpeaker;
    const call = item.audioPath
      ? invokeCommand("play_wav_dual_from_path", { path: item.audioPath, virtualDevice: null, playToSpeaker })
      : invokeCommand("play_wav_dual", { wavBase64: item.wavBase64 ?? "", virtualDevice: null, playToSpeaker }); // hasAudio: one of the two is set
    return call.then(
      (playbackId) => {
        const s = get();
        const cur = findItem(id);
        if (token !== playToken || s.currentId !== id || !cur) return;
        const live = (x: string) => x === "playing" || x === "paused";
        if (!live(s.status) || !live(cur.status)) return;
        store.set({ currentPlaybackId: playbackId });
        patchItem(id, { playbackId });
      },
      (error) => {
        if (get().currentId !== id) return;
        if (automatic) console.error("[queue] 自动播下一项失败:", errorText(error));
        else {
          console.error("[queue] 播放失败:", errorText(error));
          toast("playback");
        }
        requeueCurrent(id, "idle");
      },
    );
  }

  function requeueCurrent(id: string, status: QueueStatus): void {
    store.set((s) => ({
      status,
      currentId: null,
      currentPlaybackId: null,
      queue: s.queue.map((i) => (i.id === id ? { ...i, status: "queued" as const, playbackId: null } : i)),
    }));
  }

  function firstQueued(): QueueItem | undefined {
    return get().queue.find((i) => i.status === "queued" && hasAudio(i));
  }

  function startFirstQueuedIfIdle(): void {
    const s = get();
    if (s.status !== "idle" || s.currentId !== null) return;
    const next = firstQueued();
    if (next) void startItem(next.id);
  }

  function handlePlaybackDone(payload: PlaybackDoneEvent): void {
    if (!payload || normalizeOwner(payload.owner) !== "typeQueue") return;
    const reason = normalizeReason(payload.reason);
    const s = get();
    if (!reason || s.currentId === null || s.currentPlaybackId === null || payload.playbackId !== s.currentPlaybackId)
      return;
    const id = s.currentId;
    if (reason === "interrupted") {
      interruptCurrent(id);
      return;
    }
    store.set((st) => ({
      currentId: null,
      currentPlaybackId: null,
      queue: st.queue.map((i) => (i.id === id ? { ...i, status: "played" as const, playbackId: null } : i)),
    }));
    if (s.pauseAfterCurrentId === id) {
      store.set({ pauseAfterCurrentId: null, status: "paused" });
      return;
    }
    if (s.status === "paused") return;
    const queue = get().queue;
    const at = queue.findIndex((i) => i.id === id);
    const next = queue.slice(at + 1).find(isPending);
    if (!next || next.status !== "queued" || !hasAudio(next)) {
      store.set({ status: "idle" });
      return;
    }
    void startItem(next.id, true);
  }

  function interruptCurrent(id: string): void {
    store.set((st) => {
      const queue = st.queue.map((i) => (i.id === id ? { ...i, status: "queued" as const, playbackId: null } : i));
      const anyPending = queue.some(isPending);
      const status: QueueStatus = anyPending ? "paused" : st.status === "playing" ? "idle" : st.status;
      return { queue, currentId: null, currentPlaybackId: null, status };
    });
  }

  let unlistenDone: (() => void | Promise<void>) | null = null;
  /** Registers the "playback-done" listener once; only the main window calls it. */
  async function listenPlaybackDone(): Promise<void> {
    if (unlistenDone) return;
    try {
      unlistenDone = await listenNativeEvent("playback-done", (e) => handlePlaybackDone(e.payload));
    } catch (error) {
      console.error("[queue] playback-done 监听注册失败:", errorText(error));
    }
  }

  function stopPlayback(): Promise<void> {
    stopToken++;
    toggleToken++;
    const run = invokeCommand("stop_playback").then(
      () => undefined,
      () => undefined,
    );
    playbackChain = run;
    return run;
  }

  function togglePlayPause(): void {
    const token = ++toggleToken;
    const s = get();
    if (s.status === "idle") {
      store.set({ status: "paused" });
      return;
    }
    const stopAt = stopToken;
    const playAt = playToken;
    const currentAt = s.currentId;
    const skip = () => stopAt !== stopToken || playAt !== playToken || get().currentId !== currentAt;
    if (s.status === "playing") {
      store.set((st) => ({
        status: "paused",
        queue: st.queue.map((i) =>
          i.id === st.currentId && i.status === "playing" ? { ...i, status: "paused" as const } : i,
        ),
      }));
      playbackChain = playbackChain.then(async () => {
        if (skip()) return;
        try {
          await invokeCommand("pause_playback");
        } catch {
          /* the item stays paused in the list either way */
        }
      });
      return;
    }
    store.set({ status: "playing" });
    playbackChain = playbackChain.then(async () => {
      if (skip()) return;
      let resumed = false;
      try {
        resumed = (await invokeCommand("resume_playback")) === true;
      } catch {
        resumed = false;
      }
      if (token !== toggleToken) return;
      const cur = get().currentId;
      if (resumed && cur) {
        patchItem(cur, { status: "playing" });
        return;
      }
      if (cur) requeueCurrent(cur, "playing");
      const next = firstQueued();
      if (next) void startItem(next.id);
      else store.set({ status: "idle", currentId: null, currentPlaybackId: null });
    });
  }

  function togglePauseAfterCurrent(id: string): void {
    const item = findItem(id);
    if (!item || item.status === "played") return;
    store.set((s) => ({ pauseAfterCurrentId: s.pauseAfterCurrentId === id ? null : id }));
  }

  function remove(id: string): void {
    const s = get();
    if (!findItem(id)) return;
    const pauseAfter = s.pauseAfterCurrentId === id ? null : s.pauseAfterCurrentId;
    if (s.currentId !== id) {
      store.set((st) => ({ queue: st.queue.filter((i) => i.id !== id), pauseAfterCurrentId: pauseAfter }));
      return;
    }
    const wasPlaying = s.status === "playing";
    void stopPlayback();
    const queue = s.queue.filter((i) => i.id !== id);
    const status: QueueStatus = s.status === "paused" && queue.some(isPending) ? "paused" : "idle";
    store.set({ queue, currentId: null, currentPlaybackId: null, pauseAfterCurrentId: pauseAfter, status });
    if (wasPlaying) {
      const next = firstQueued();
      if (next) void startItem(next.id);
    }
  }

  function clearPending(): void {
    const paused = get().status === "paused";
    void stopPlayback();
    store.set((s) => ({
      queue: s.queue.filter((i) => i.status === "played"),
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
      status: paused ? "paused" : "idle",
    }));
  }

  function clear(): void {
    const paused = get().status === "paused";
    void stopPlayback();
    store.set({
      queue: [],
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
      status: paused ? "paused" : "idle",
    });
  }

  function suspendForVoicePriority(): Promise<void> {
    const s = get();
    if (s.currentId === null && !s.queue.some(isPending)) return Promise.resolve();
    const stopped = s.currentId !== null || s.status !== "idle" ? stopPlayback() : Promise.resolve();
    if (s.currentId !== null) interruptCurrent(s.currentId);
    return stopped;
  }

  /** Moves a pending item before or after another; answers whether the queue changed. */
  function reorderPendingQueueItem(draggedId: string, targetId: string, side: "before" | "after"): boolean {
    const s = get();
    const pending = s.queue.filter(isPending);
    if (draggedId === targetId) return false;
    const from = pending.findIndex((i) => i.id === draggedId);
    if (from < 0 || pending.findIndex((i) => i.id === targetId) < 0) return false;
    if (s.currentId === draggedId) return false;
    const moved = pending.filter((i) => i.id !== draggedId);
    let at = moved.findIndex((i) => i.id === targetId);
    if (side === "after") at++;
    moved.splice(at, 0, pending[from]);
    if (moved.every((i, n) => i.id === pending[n].id)) return false;
    if (s.currentId !== null) {
      const before = pending.findIndex((i) => i.id === s.currentId);
      const after = moved.findIndex((i) => i.id === s.currentId);
      if (before !== after) return false;
    }
    let n = 0;
    const queue = s.queue.map((i) => (isPending(i) ? moved[n++] : i)).map((i, k) => ({ ...i, submitOrder: k + 1 }));
    keepOrderAbove(queue.length);
    store.set({ queue });
    return true;
  }

  /** Replaces the queue with saved items (update recovery). */
  function restore(items: QueueItem[]): void {
    const queue = items.map((i): QueueItem => {
      const base = { ...i, playbackId: null };
      if (i.status === "generating") return { ...base, status: "failed", failureKind: "generation" };
      if (i.status === "failed") return { ...base, status: "failed" };
      return { ...base, status: "queued" };
    });
    keepOrderAbove(Math.max(...queue.map((i) => i.submitOrder)));
    store.set({
      queue,
      status: queue.length > 0 ? "paused" : "idle",
      currentId: null,
      currentPlaybackId: null,
      pauseAfterCurrentId: null,
    });
  }

  return {
    startFirstQueuedIfIdle,
    handlePlaybackDone,
    listenPlaybackDone,
    stopPlayback,
    togglePlayPause,
    togglePauseAfterCurrent,
    reorderPendingQueueItem,
    remove,
    clearPending,
    clear,
    suspendForVoicePriority,
    restore,
  };
}

export type QueuePlayback = ReturnType<typeof createQueuePlayback>;
