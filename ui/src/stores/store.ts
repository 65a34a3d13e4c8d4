// A small state store: get, set, subscribe and selectors. It follows the Svelte
// store contract, so components can read it with `$store`.

export type Listener<T> = (state: T) => void;
export type Updater<T> = Partial<T> | ((state: T) => Partial<T>);

export interface Readable<T> {
  subscribe(run: Listener<T>): () => void;
}

export interface Store<T extends object> extends Readable<T> {
  get(): T;
  /** Merges a partial state (or the result of an updater) and notifies on change. */
  set(update: Updater<T>): void;
  /** A readable view of one derived value; notifies only when it changes. */
  select<S>(selector: (state: T) => S, equal?: (a: S, b: S) => boolean): Readable<S>;
}

export function createStore<T extends object>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<Listener<T>>();

  const store: Store<T> = {
    get: () => state,
    set(update) {
      const patch = typeof update === "function" ? update(state) : update;
      let changed = false;
      for (const key of Object.keys(patch) as Array<keyof T>) {
        if (!Object.is(state[key], patch[key])) {
          changed = true;
          break;
        }
      }
      if (!changed) return;
      state = { ...state, ...patch };
      for (const listener of [...listeners]) listener(state);
    },
    subscribe(run) {
      listeners.add(run);
      run(state);
      return () => {
        listeners.delete(run);
      };
    },
    select(selector, equal = Object.is) {
      return {
        subscribe(run) {
          let first = true;
          let last: ReturnType<typeof selector>;
          return store.subscribe((s) => {
            const next = selector(s);
            if (first || !equal(last, next)) {
              first = false;
              last = next;
              run(next);
            }
          });
        },
      };
    },
  };
  return store;
}
