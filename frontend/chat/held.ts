// A costly object made on first use and dropped once nobody has used it
// for a while; the next use makes it again.
export type Held<T> = Readonly<{
  use: <R>(work: (value: T) => Promise<R>) => Promise<R>;
  /** whether the object is held now */
  held: () => boolean;
}>;

export const held_while_used = <T>(create: () => Promise<T>, dispose: (value: T) => void, release_after_ms: number, on_release: () => void = () => {}): Held<T> => {
  let value: Promise<T> | null = null;
  let in_use = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const release = () => {
    timer = null;
    if (in_use > 0 || value === null) return;
    const dropped = value;
    value = null;
    on_release();
    void dropped.then(dispose).catch(() => {});
  };
  return {
    use: async (work) => {
      ++in_use;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      try {
        value ??= create();
        // a failed creation is not kept: the next use tries again
        const made = value;
        const got = await made.catch((e: unknown) => {
          if (value === made) value = null;
          throw e;
        });
        return await work(got);
      } finally {
        if (--in_use === 0) timer = setTimeout(release, release_after_ms);
      }
    },
    held: () => value !== null,
  };
};
