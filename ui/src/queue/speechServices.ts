// Starts the main window's speech services: the phrase queue's host events, the
// voice choices it speaks with and their push to the host.
import { languageSettingsStore } from "../conversation/languageSettings";
import { nativeLanguage } from "../storage/keys";
import { voiceChoiceStore } from "../voices/voiceChoice";
import { startVoiceSelectionSync } from "../voices/voiceChoice";
import { playbackQueue, setQueueVoiceSource } from "./playbackQueue";

export function startSpeechServices(): () => void {
  const queue = playbackQueue();
  const voices = voiceChoiceStore();
  setQueueVoiceSource({
    chosenVoice: (language) => voices.get().choices[language] ?? null,
    catalogModel: () => voices.get().catalogModel,
    catalogReady: () => voices.catalogSettled(),
  });
  void queue.listenPlaybackDone();
  queue.initializeBuiltinPresets(nativeLanguage.read());
  const offs = [
    startVoiceSelectionSync(voices),
    voices.subscribe((s) => queue.setTtsGender(s.gender)),
    languageSettingsStore().subscribe((l) => {
      queue.setSourceLang(l.speakSourceLang);
      queue.setTargetLang(l.speakTargetLang);
      if (l.speakTargetLang !== "unknown") queue.setPresetLang(l.speakTargetLang);
    }),
  ];
  voices.ensureVoiceCatalog().catch(() => undefined);
  return () => offs.forEach((off) => off());
}
