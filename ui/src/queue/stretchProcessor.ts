// The time-stretch processor, kept in its own script that loads on first use.
export { CircularSampleBuffer, SoundTouch } from "@soundtouchjs/core";
