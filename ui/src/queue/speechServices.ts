// The main window's speech services, started by the main view in its order:
// the voice choices and their push to the host, the voice gender the queue
// speaks with, the queue's host events and language pair, and the built-in
// phrases of the user's own language.
import { languageSettingsStore } from "../conversation/languageSettings";
import { firstLaunchDone, nativeLanguage } from "../storage/keys";
import { voiceChoiceStore } from "../voices/voiceChoice";
import { startVoiceSelectionSync } from "../voices/voiceChoice";
import { playbackQueue, setQueueVoiceSource } from "./playbackQueue";

/** The voice-selection sync: the queue reads the choices, the host hears every change. */
export function startVoiceServices(): () => void {
  const voices = voiceChoiceStore();
  setQueueVoiceSource({
    chosenVoice: (language) => voices.get().choices[language] ?? null,
    catalogModel: () => voices.get().catalogModel,
    catalogReady: () => voices.catalogSettled(),
  });
  const off = startVoiceSelectionSync(voices);
  voices.ensureVoiceCatalog().catch(() => undefined);
  return off;
}

/** The voice store's gender, copied into the playback queue on every change. */
export function copyVoiceGender(): () => void {
  const queue = playbackQueue();
  return voiceChoiceStore().subscribe((s) => queue.setTtsGender(s.gender));
}

/** The queue's playback-done events and the speak pair it translates phrases for. */
export function startQueueServices(): () => void {
  const queue = playbackQueue();
  void queue.listenPlaybackDone();
  return languageSettingsStore().subscribe((l) => {
    queue.setSourceLang(l.speakSourceLang);
    queue.setTargetLang(l.speakTargetLang);
    if (l.speakTargetLang !== "unknown") queue.setPresetLang(l.speakTargetLang);
  });
}

/** On a start after the first launch, the built-in phrases of the stored own language. */
export function initializeStoredBuiltinPhrases(): void {
  if (firstLaunchDone.read()) playbackQueue().initializeBuiltinPresets(nativeLanguage.read());
}
