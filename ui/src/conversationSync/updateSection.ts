// The updater's part of the floating window's snapshot and its notice actions.
import type { UpdateSection } from "../update/notice";
import { IDLE_UPDATE } from "./sections";

export interface UpdateSectionSource {
  /** The `update` section (the same object while nothing changed), with `busy` and `blocking`. */
  read(): UpdateSection;
  /** Calls the listener on every change of the updater's state. */
  subscribe(listener: () => void): () => void;
  /** Runs an update notice action: "help", "later", "upgrade", "install", "retry" or "check". */
  act(action: string): unknown;
}

/**
 * The section of a sync with no updater behind it (the main window passes the
 * update controller's): idle, nothing blocks, actions do nothing.
 */
export function floatingUpdateSection(): UpdateSectionSource {
  return {
    read: () => IDLE_UPDATE,
    subscribe: () => () => undefined,
    act: () => false,
  };
}
