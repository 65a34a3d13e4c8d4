// When the account page checks the service again: once on showing, and on
// refocus after 5 s away, at most once a minute; a refocus after opening a
// website link checks regardless of both limits.

export const AWAY_THRESHOLD_MS = 5_000;
export const MIN_INTERVAL_MS = 60_000;

export interface FreshnessDeps {
  canProbe(): boolean;
  probe(): void;
  now?: () => number;
}

export function accountFreshness(deps: FreshnessDeps) {
  const now = deps.now ?? Date.now;
  let lastProbe = -Infinity;
  let blurredAt: number | null = null;
  let leftForWebsite = false;

  function run(): void {
    lastProbe = now();
    deps.probe();
  }

  return {
    shown(): void {
      if (deps.canProbe()) run();
    },
    blurred(): void {
      blurredAt = now();
    },
    focused(): void {
      const t = now();
      const away = blurredAt === null ? 0 : t - blurredAt;
      blurredAt = null;
      if (!deps.canProbe()) return;
      if (leftForWebsite) {
        leftForWebsite = false;
        run();
        return;
      }
      if (away >= AWAY_THRESHOLD_MS && t - lastProbe >= MIN_INTERVAL_MS) run();
    },
    leftForWebsite(): void {
      leftForWebsite = true;
    },
  };
}
