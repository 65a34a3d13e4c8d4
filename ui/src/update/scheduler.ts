// When the update channel is asked: at start, every 30 minutes, when the window
// gains focus or the browser is back online; and the tick that moves a found
// update on, every second and on every change of the session stores.
import type { ClientBootstrap } from "../service/serverConnection";
import type { Readable } from "../stores/store";
import type { UpdateController } from "./updateStore";

export const CHECK_INTERVAL_MS = 30 * 60 * 1000;
export const TICK_MS = 1000;

export interface SchedulerDeps {
  controller: UpdateController;
  /** The current bootstrap, and every new one. */
  bootstrap: () => ClientBootstrap | null;
  onBootstrap: (listener: (bootstrap: ClientBootstrap) => void) => () => void;
  /** Asks the service for a fresh bootstrap. */
  probe: () => unknown;
  /** The session stores whose every change runs the tick. */
  sessionStores: ReadonlyArray<Readable<unknown>>;
  target?: Window;
  now?: () => number;
}

/** Installs the schedule; the returned function removes every listener and timer. */
export function startUpdateScheduler(deps: SchedulerDeps): () => void {
  const { controller } = deps;
  const target = deps.target ?? window;
  const now = deps.now ?? Date.now;
  const offs: Array<() => void> = [];

  const onInput = () => controller.noteUserInput();
  target.addEventListener("pointerdown", onInput, true);
  target.addEventListener("keydown", onInput, true);
  offs.push(() => {
    target.removeEventListener("pointerdown", onInput, true);
    target.removeEventListener("keydown", onInput, true);
  });

  const backgroundCheck = () => void controller.checkForUpdate({ background: true }).catch(() => undefined);
  const probe = () => {
    try {
      void Promise.resolve(deps.probe()).catch(() => undefined);
    } catch {
      // The connection state reports its own failures.
    }
  };
  /** A check round, unless the last check began less than 30 minutes ago. */
  const round = (force: boolean) => {
    const last = controller.lastCheckAt();
    if (!force && last !== null && now() - last < CHECK_INTERVAL_MS) return;
    backgroundCheck();
    probe();
  };

  controller.applyReleasePolicy(deps.bootstrap());
  backgroundCheck();

  let interval: ReturnType<typeof setInterval> | null = null;
  const restartInterval = () => {
    if (interval !== null) clearInterval(interval);
    interval = setInterval(() => round(false), CHECK_INTERVAL_MS);
  };
  restartInterval();
  offs.push(() => {
    if (interval !== null) clearInterval(interval);
  });

  const onFocus = () => round(false);
  const onOnline = () => round(true);
  target.addEventListener("focus", onFocus);
  target.addEventListener("online", onOnline);
  offs.push(() => {
    target.removeEventListener("focus", onFocus);
    target.removeEventListener("online", onOnline);
  });

  let lastStatus = controller.get().status;
  offs.push(
    controller.subscribe((s) => {
      if (s.status === "checking" && lastStatus !== "checking") restartInterval();
      lastStatus = s.status;
    }),
  );

  const tick = setInterval(() => controller.updateTick(), TICK_MS);
  offs.push(() => clearInterval(tick));
  for (const store of deps.sessionStores) {
    let first = true;
    offs.push(
      store.subscribe(() => {
        if (first) {
          first = false;
          return;
        }
        controller.updateTick();
      }),
    );
  }
  offs.push(deps.onBootstrap((bootstrap) => controller.applyReleasePolicy(bootstrap)));

  return () => {
    for (const off of offs.splice(0)) off();
  };
}
