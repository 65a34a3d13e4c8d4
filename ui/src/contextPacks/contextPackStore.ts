// The context-pack store of the page: the packs, the current pack of each
// direction and the pack being edited, persisted whole on every change.
import { onPreparedLibraryChange } from "./glossaryContext";
import { KEYS } from "../storage/keys";
import { readPlain, writePlain } from "../storage/storage";
import { createStore } from "../stores/store";
import { normalizePack, packHasConflict, type ContextPack } from "./packs";

export type PackSlot = "listen" | "speak" | "linked";

export interface ContextPackState {
  activePackId: string | null;
  activeListenPackId: string | null;
  activeSpeakPackId: string | null;
  editingPackId: string;
  packs: ContextPack[];
  /** Memory only: raised by the prepared-library cache. */
  glossaryRevision: number;
}

const LEGACY_SAMPLE_ID = "apac-launch";

function isStoredPack(v: unknown): boolean {
  if (!v || typeof v !== "object" || Array.isArray(v)) return false;
  const p = v as Record<string, unknown>;
  return (
    typeof p.id === "string" &&
    typeof p.name === "string" &&
    typeof p.version === "number" &&
    typeof p.topic === "string" &&
    Array.isArray(p.terms) &&
    Array.isArray(p.selectedTemplateModuleIds)
  );
}

function persisted(s: ContextPackState) {
  return {
    activePackId: s.activePackId,
    activeListenPackId: s.activeListenPackId,
    activeSpeakPackId: s.activeSpeakPackId,
    editingPackId: s.editingPackId,
    packs: s.packs,
  };
}

/** The store's state from the stored text, and whether that text must be written back. */
export function loadContextPacks(text: string | null): { state: ContextPackState; rewrite: boolean } {
  const empty: ContextPackState = {
    activePackId: null,
    activeListenPackId: null,
    activeSpeakPackId: null,
    editingPackId: "",
    packs: [],
    glossaryRevision: 0,
  };
  if (text === null) return { state: empty, rewrite: false };
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return { state: empty, rewrite: false };
  }
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return { state: empty, rewrite: false };
  const r = raw as Record<string, unknown>;
  const idOf = (v: unknown) => (typeof v === "string" ? v : null);
  let linked = idOf(r.activePackId);
  let listen = idOf(r.activeListenPackId) ?? linked;
  let speak = idOf(r.activeSpeakPackId) ?? linked;
  if (linked === LEGACY_SAMPLE_ID && listen === LEGACY_SAMPLE_ID && speak === LEGACY_SAMPLE_ID) {
    linked = listen = speak = null;
  }
  let state = empty;
  if (Array.isArray(r.packs)) {
    const packs = r.packs.filter(isStoredPack).map(normalizePack);
    const exists = (id: string | null) => (id !== null && packs.some((p) => p.id === id) ? id : null);
    const activePackId = exists(linked);
    const editing = idOf(r.editingPackId);
    state = {
      activePackId,
      activeListenPackId: exists(listen) ?? activePackId,
      activeSpeakPackId: exists(speak) ?? activePackId,
      editingPackId: editing !== null && packs.some((p) => p.id === editing) ? editing : (packs[0]?.id ?? ""),
      packs,
      glossaryRevision: 0,
    };
  }
  return { state, rewrite: JSON.stringify(persisted(state)) !== text };
}

function sameContent(a: ContextPack, b: ContextPack): boolean {
  const strip = ({ version: _v, updatedAt: _u, templateLibrary: _t, ...rest }: ContextPack) => rest;
  return JSON.stringify(strip(a)) === JSON.stringify(strip(b));
}

export function createContextPackStore(now: () => number = Date.now) {
  const loaded = loadContextPacks(readPlain(KEYS.meetingContextPacks));
  const store = createStore<ContextPackState>(loaded.state);
  const save = () => writePlain(KEYS.meetingContextPacks, JSON.stringify(persisted(store.get())));
  if (loaded.rewrite) save();
  const change = (patch: Partial<ContextPackState>) => {
    store.set(patch);
    save();
  };
  const usable = (id: string) => {
    const pack = store.get().packs.find((p) => p.id === id);
    return pack && !packHasConflict(pack) ? pack : null;
  };
  const slotField = (slot: PackSlot | string | undefined) =>
    slot === "listen" ? "activeListenPackId" : slot === "speak" ? "activeSpeakPackId" : "activePackId";

  return {
    ...store,
    setEditingPack(id: string) {
      if (store.get().packs.some((p) => p.id === id)) change({ editingPackId: id });
    },
    activateEditingPackForSlot(slot?: PackSlot | string) {
      const pack = usable(store.get().editingPackId);
      if (pack) change({ [slotField(slot)]: pack.id });
    },
    activateEditingPack() {
      this.activateEditingPackForSlot("linked");
    },
    disableActivePackForSlot(slot?: PackSlot | string) {
      change({ [slotField(slot)]: null });
    },
    disableActivePack() {
      change({ activePackId: null });
    },
    /** Replaces the pack list with the editor's drafts; nothing while any draft has a conflict. */
    savePackDrafts(drafts: ContextPack[], editingId: string): boolean {
      const normalized = drafts.map((d) => ({ ...normalizePack(d), languagePairLocked: true }));
      if (normalized.some(packHasConflict)) return false;
      const before = new Map(store.get().packs.map((p) => [p.id, p]));
      const stamp = new Date(now()).toISOString();
      const packs = normalized.map((draft) => {
        const old = before.get(draft.id);
        if (!old) return { ...draft, version: Math.max(1, draft.version), updatedAt: stamp };
        if (!sameContent(old, draft)) return { ...draft, version: old.version + 1, updatedAt: stamp };
        return { ...draft, version: old.version, updatedAt: old.updatedAt };
      });
      const exists = (id: string | null) => (id !== null && packs.some((p) => p.id === id) ? id : null);
      const s = store.get();
      change({
        packs,
        activePackId: exists(s.activePackId),
        activeListenPackId: exists(s.activeListenPackId),
        activeSpeakPackId: exists(s.activeSpeakPackId),
        editingPackId: packs.some((p) => p.id === editingId) ? editingId : (packs[0]?.id ?? ""),
      });
      return true;
    },
    /** The current pack of a direction in the given language mode, or null. */
    currentPack(direction: "listen" | "speak", languageMode: string): ContextPack | null {
      const s = store.get();
      const id =
        languageMode === "independent"
          ? direction === "listen"
            ? s.activeListenPackId
            : s.activeSpeakPackId
          : s.activePackId;
      return s.packs.find((p) => p.id === id) ?? null;
    },
    bumpGlossaryRevision() {
      store.set((s) => ({ glossaryRevision: s.glossaryRevision + 1 }));
    },
  };
}

export type ContextPackStore = ReturnType<typeof createContextPackStore>;

let shared: ContextPackStore | null = null;
/** The page's store, loaded on first use. */
export function contextPackStore(): ContextPackStore {
  if (!shared) {
    const store = createContextPackStore();
    onPreparedLibraryChange(() => store.bumpGlossaryRevision());
    shared = store;
  }
  return shared;
}
