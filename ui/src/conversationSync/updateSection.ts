// The updater's part of the floating window's snapshot and its notice actions.
import { IDLE_UPDATE } from "./sections";

export interface UpdateSectionSource {
  /** The `update` section (the same object while nothing changed), with `busy` and `blocking`. */
  read(): Record<string, unknown>;
  /** Calls the listener on every change of the updater's state. */
  subscribe(listener: () => void): () => void;
  /** Runs an update notice action: "help", "later", "upgrade", "install", "retry" or "check". */
  act(action: string): unknown;
}

/**
 * The updater as the floating window sees it. This build has no updater state
 * in the page, so the section stays idle, nothing blocks and actions do
 * nothing; the updater's store is read here once it is part of the page.
 */
export function floatingUpdateSection(): UpdateSectionSource {
  return {
    read: () => IDLE_UPDATE as unknown as Record<string, unknown>,
    subscribe: () => () => undefined,
    act: () => false,
  };
}
