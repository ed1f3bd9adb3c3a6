import { useCallback, useState, useSyncExternalStore } from "react";

export type Emitter<T = void> = Readonly<{
  subscribe: (listener: (value: T) => void) => () => void;
  emit: (value: T) => void;
}>;

export const create_emitter = <T = void>(): Emitter<T> => {
  const set = new Set<(value: T) => void>();
  return {
    subscribe: (listener) => {
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    },
    emit: (value) => {
      for (const listener of [...set]) listener(value);
    },
  };
};

/** A module-level value beside an emitter; writers replace it, never mutate. */
export type Store<T> = Readonly<{
  get: () => T;
  set: (next: T | ((previous: T) => T)) => void;
  subscribe: (listener: () => void) => () => void;
}>;

export const create_store = <T>(initial: T): Store<T> => {
  let value = initial;
  const emitter = create_emitter();
  return {
    get: () => value,
    set: (next) => {
      const resolved = typeof next === "function" ? (next as (previous: T) => T)(value) : next;
      if (Object.is(resolved, value)) return;
      value = resolved;
      emitter.emit();
    },
    subscribe: (listener) => emitter.subscribe(listener),
  };
};

export const useStore = <T>(store: Store<T>): T => useSyncExternalStore(store.subscribe, store.get, store.get);

export const read_pref = <T>(key: string, fallback: T): T => {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
};

export const write_pref = (key: string, value: unknown): void => {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // full or disabled storage costs the preference, never the page
  }
};

export const usePersistedState = <T>(key: string, initial: T) => {
  const [value, set_value] = useState<T>(() => read_pref(key, initial));
  const update = useCallback(
    (next: T | ((previous: T) => T)) => {
      set_value((previous) => {
        const resolved = typeof next === "function" ? (next as (p: T) => T)(previous) : next;
        write_pref(key, resolved);
        return resolved;
      });
    },
    [key],
  );
  return [value, update] as const;
};
