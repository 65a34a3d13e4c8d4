// Which voice speaks each output language: the chosen voices per account, pinned
// to the service's voice versions, and their push to the host.
import { accountStore } from "../service/accountState";
import { serverConnection } from "../service/serverConnection";
import { invokeCommand } from "../shell/bridge";
import {
  ttsGender,
  userVoices,
  voiceInitialPresets,
  voiceModel,
  type TtsGender,
  type VoiceMap,
  type VoiceRef,
} from "../storage/keys";
import { createStore } from "../stores/store";
import { listVoices, VoiceServiceError } from "./voiceClient";
import { voiceLanguages, type VoiceCatalog } from "./presetVoices";

export type VoiceChoice = VoiceRef;

export interface VoiceChoiceState {
  gender: TtsGender;
  choices: VoiceMap;
  catalogScope: string;
  catalogModel: string;
}

const SESSION_MODEL = `session:${crypto.randomUUID()}`;

const scopeOf = (userId: string | null, baseUrl: string) => JSON.stringify([userId, baseUrl]);
const currentUser = () => accountStore.get().userId;
const currentBase = () => serverConnection.get().serverBaseUrl;
const usableModel = (m: unknown): m is string => typeof m === "string" && m.trim() !== "" && !m.startsWith("session:");

function loadChoices(userId: string | null): VoiceMap {
  return { ...voiceInitialPresets.read(), ...userVoices.read(userId) };
}

export function createVoiceChoiceStore() {
  const userId = currentUser();
  const baseUrl = currentBase();
  const store = createStore<VoiceChoiceState>({
    gender: ttsGender.read(),
    choices: loadChoices(userId),
    catalogScope: scopeOf(userId, baseUrl),
    catalogModel: voiceModel.read(userId, baseUrl) ?? SESSION_MODEL,
  });
  const loadedScopes = new Set<string>();
  const running = new Map<string, Promise<void>>();

  const save = (choices: VoiceMap) => {
    store.set({ choices });
    userVoices.write(currentUser(), choices);
  };

  function setCatalog(catalog: VoiceCatalog): void {
    if (!catalog || !usableModel(catalog.model)) throw new VoiceServiceError("VOICE_UNAVAILABLE");
    const choices: VoiceMap = { ...store.get().choices };
    for (const [language, choice] of Object.entries(choices)) {
      const voice = (catalog.voices ?? []).find((v) => v.id === choice.id);
      if (
        voice &&
        voice.status === "ready" &&
        voiceLanguages(voice).includes(language) &&
        Number.isInteger(voice.version)
      ) {
        choices[language] = { id: choice.id, version: voice.version };
      }
    }
    const scope = scopeOf(currentUser(), currentBase());
    voiceModel.write(currentUser(), currentBase(), catalog.model);
    store.set({ catalogModel: catalog.model, catalogScope: scope });
    loadedScopes.add(scope);
    save(choices);
  }

  function select(language: string, choice: VoiceChoice | null): void {
    const choices: VoiceMap = { ...store.get().choices };
    if (choice) choices[language] = { id: choice.id, version: choice.version };
    else delete choices[language];
    save(choices);
  }

  function selectInitialPreset(language: string, choice: VoiceChoice): void {
    if (!choice.id.startsWith("preset.")) return;
    voiceInitialPresets.write({
      ...voiceInitialPresets.read(),
      [language]: { id: choice.id, version: choice.version },
    });
    select(language, choice);
  }

  function forget(voiceId: string): void {
    const choices = Object.fromEntries(Object.entries(store.get().choices).filter(([, c]) => c.id !== voiceId));
    save(choices);
  }

  function loadAccount(): void {
    const user = currentUser();
    const base = currentBase();
    const scope = scopeOf(user, base);
    const patch: Partial<VoiceChoiceState> = { choices: loadChoices(user) };
    if (scope !== store.get().catalogScope) {
      patch.catalogScope = scope;
      patch.catalogModel = voiceModel.read(user, base) ?? SESSION_MODEL;
    }
    store.set(patch);
  }

  /** Loads the service's catalogue once per account scope; callers share a running load. */
  function ensureVoiceCatalog(): Promise<void> {
    const scope = scopeOf(currentUser(), currentBase());
    if (scope !== store.get().catalogScope) loadAccount();
    if (!currentBase() || loadedScopes.has(scope)) return Promise.resolve();
    const existing = running.get(scope);
    if (existing) return existing;
    const run = listVoices()
      .then((catalog) => {
        if (scopeOf(currentUser(), currentBase()) !== scope) throw new VoiceServiceError("AUTH_REQUIRED");
        setCatalog(catalog);
      })
      .finally(() => running.delete(scope));
    running.set(scope, run);
    return run;
  }

  /** Resolves when a catalogue load of the current scope is over, whatever its outcome. */
  function catalogSettled(): Promise<void> {
    const run = running.get(scopeOf(currentUser(), currentBase()));
    return run
      ? run.then(
          () => undefined,
          () => undefined,
        )
      : Promise.resolve();
  }

  return {
    subscribe: store.subscribe,
    get: store.get,
    select,
    setCatalog,
    selectInitialPreset,
    forget,
    loadAccount,
    ensureVoiceCatalog,
    catalogSettled,
    setGender(gender: TtsGender) {
      store.set({ gender });
      ttsGender.write(gender);
    },
    voiceIdFor: (language: string): string | null => store.get().choices[language]?.id ?? null,
  };
}

export type VoiceChoiceStore = ReturnType<typeof createVoiceChoiceStore>;

/** Pushes the selection to the host at once, after every change and on account changes. */
export function startVoiceSelectionSync(voices: VoiceChoiceStore): () => void {
  let lastAccount = "";
  const push = () => {
    const s = voices.get();
    const map = Object.fromEntries(Object.entries(s.choices).map(([l, c]) => [l, c.id]));
    invokeCommand("set_voice_selection", {
      userId: accountStore.get().userId ?? null,
      gender: s.gender,
      voices: map,
    }).catch(() => undefined);
  };
  let lastUser: string | null | undefined;
  const offAccount = accountStore.subscribe((a) => {
    const key = JSON.stringify([a.userId, a.authToken]);
    if (key === lastAccount) return;
    const first = lastAccount === "";
    lastAccount = key;
    if (!first && a.userId !== lastUser) voices.loadAccount();
    lastUser = a.userId;
    if (!first) push();
  });
  let started = false;
  const offChoices = voices.subscribe(() => {
    if (started) push();
  });
  started = true;
  push();
  return () => {
    offAccount();
    offChoices();
  };
}

let mainVoices: VoiceChoiceStore | null = null;
export function voiceChoiceStore(): VoiceChoiceStore {
  if (!mainVoices) mainVoices = createVoiceChoiceStore();
  return mainVoices;
}
