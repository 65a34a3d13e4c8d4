// Copying a speech (a queued or a sent one): its original and its
// translation, one under the other, or the original alone when they are one;
// the outcome is told to a screen reader.
import { announce } from "../accessibility/announce";

/** Copies the speech and tells the outcome in `texts`; answers whether it was copied. */
export async function copySpeech(
  original: string,
  translated: string,
  texts: { copied: string; failed: string },
): Promise<boolean> {
  const text = original === translated || !translated ? original : `${original}\n${translated}`;
  try {
    await navigator.clipboard.writeText(text);
    announce(texts.copied);
    return true;
  } catch (error) {
    console.warn("[queue] copy failed", error);
    announce(texts.failed);
    return false;
  }
}
