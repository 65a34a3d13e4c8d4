export type DictValue = string | { [key: string]: DictValue };
export type Dictionary = Record<string, DictValue>;

/**
 * The layers of one UI language. English and Simplified Chinese keep the
 * account texts in `general`; the others have an `account` supplement.
 */
export interface LanguageLayers {
  general: Dictionary;
  account?: Dictionary;
  meetingPrep: Dictionary;
  subtitles: Dictionary;
  runtime: Dictionary;
  legal: Dictionary;
  playback: Dictionary;
}
