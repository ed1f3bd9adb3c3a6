// The back end's watch of files on disk for one view: `watch_docs` keeps one
// list per scope, so each change replaces the whole list.
import { useEffect, useMemo, useRef } from "react";
import { invoke } from "./commands";

/** Keeps `scope`'s watched list equal to `paths` while the caller lives; calls are chained so they land in order, and the list empties when the caller goes. */
export const useWatchedPaths = (scope: string, paths: readonly string[]) => {
  const key = useMemo(() => [...paths].sort().join("\n"), [paths]);
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  useEffect(() => {
    const list = key ? key.split("\n") : [];
    chain.current = chain.current.then(() => invoke("watch_docs", { scope, paths: list }).catch(() => {}));
  }, [scope, key]);
  useEffect(
    () => () => {
      chain.current = chain.current.then(() => invoke("watch_docs", { scope, paths: [] }).catch(() => {}));
    },
    [scope],
  );
};
