// The in-page preview of generated speech: one sound at a time through the
// page's own speakers. Starting another, or stopping, cancels the one before,
// also while it is still being fetched or decoded.
import { prepareWavPreview } from "../audio/wav";

export class PreviewPlayer<Id> {
  /** What is playing (or, once `mark`ed, being prepared); null when silent. */
  playing = $state<Id | null>(null);

  private context: AudioContext | null = null;
  private source: AudioBufferSourceNode | null = null;
  private generation = 0;

  /** Stops what plays and cancels what is being prepared. */
  stop = (): void => {
    this.generation++;
    try {
      this.source?.stop();
    } catch {
      /* already ended */
    }
    this.source = null;
    this.playing = null;
  };

  /** Stops the current preview and answers the ticket of the next one. */
  begin(): number {
    this.stop();
    return this.generation;
  }

  /** True while no later `begin` or `stop` has replaced the preview of `ticket`. */
  current(ticket: number): boolean {
    return ticket === this.generation;
  }

  /** Shows `id` as playing while its sound is prepared. */
  mark(id: Id | null): void {
    this.playing = id;
  }

  /** Decodes and starts a Base64 WAV unless the preview of `ticket` was replaced meanwhile. */
  async play(wavBase64: string, id: Id, ticket: number): Promise<void> {
    this.context ??= new AudioContext();
    const node = await prepareWavPreview(
      this.context,
      wavBase64,
      () => this.current(ticket),
      (ended) => {
        if (this.source === ended) {
          this.source = null;
          this.playing = null;
        }
      },
    );
    if (!node) return;
    this.source = node;
    this.playing = id;
    node.start();
  }
}
